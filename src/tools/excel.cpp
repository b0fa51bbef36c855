/*
 * Builds the entries of two workbook tools, one reading a sheet and one writing cells, each a
 * ToolSpec with a JSON schema for its arguments. They share one handler and differ in their plan;
 * the writing entry also sets changed_paths.
 */
#include "tools/excel.h"

#include "tools/io_plan.h"

#include "tools/changed_paths.h"

namespace pennorak::tools {

// Only path is required. The schema is parsed on each call, so a mistake in the literal shows up
// at run time, not when compiling.
ToolSpec excel_read_spec() {
  return {.name = "excel_read",
          .label = "读取 Excel",
          .description = "Read cells from an Excel workbook sheet",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string", "description": "Sheet name, default first sheet"}
            },
            "required": ["path"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_read_path};
}

// Each item needs both cell and value, but the schema sets no minimum length, so an empty cells
// array satisfies it.
ToolSpec excel_write_spec() {
  // `value` has an empty schema: any JSON value is accepted and typed later.
  return {.name = "excel_write",
          .label = "写入 Excel",
          .description = "Write cell values to an Excel workbook",
          .parameters = nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "cells": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {"cell": {"type": "string"}, "value": {}},
                  "required": ["cell", "value"]
                }
              }
            },
            "required": ["path", "cells"]
          })json"),
          .handler = handler_not_built,
          .plan = plan_write_path,
          .changed_paths = changed_arg_path};
}

}  // namespace pennorak::tools
