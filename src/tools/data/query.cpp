#include "tools/data/query.h"

namespace pennorak::tools {

ToolSpec data_query_spec() {
  return {nlohmann::json::parse(R"json({
            "type": "object",
            "properties": {
              "sources": {
                "type": "array",
                "items": {
                  "type": "object",
                  "properties": {
                    "name": {"type": "string"},
                    "path": {"type": "string"},
                    "sheet": {"type": "string"}
                  },
                  "required": ["name", "path"]
                }
              },
              "sql": {"type": "string"},
              "out_path": {"type": "string"}
            },
            "required": ["sources", "sql"]
          })json"),
          "data_query",
          "Run SQL (DuckDB) over sandbox CSV/xlsx/xls sources. For .xls, reads in-memory without creating a converted "
          "project file. For irregular Excel (merged cells, header not on row 0, column name errors), use "
          "excel_describe then excel_normalize to produce a clean CSV first.",
          handler_not_built};
}

}  // namespace pennorak::tools
