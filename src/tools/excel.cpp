#include "tools/excel.h"

namespace pennorak::tools {

ToolSpec excel_read_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sheet": {"type": "string", "description": "Sheet name, default first sheet"}
            },
            "required": ["path"]
          })json"),
          "excel_read", "Read cells from an Excel workbook sheet", handler_not_built};
}

ToolSpec excel_write_spec() {
  // `value` has an empty schema: any JSON value is accepted and typed later.
  return {nlohmann::json::parse(R"json({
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
          "excel_write", "Write cell values to an Excel workbook", handler_not_built};
}

}  // namespace pennorak::tools
