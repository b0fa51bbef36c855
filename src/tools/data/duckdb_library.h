/*
 * Gives the tool code a callable set of DuckDB functions without linking the library into the
 * program. One macro list names each function; here it is expanded into prototypes, and in
 * duckdb_library.cpp into the function pointers, the dlsym lookups that fill them and the
 * forwarding bodies. Control therefore runs from load_duckdb, which DuckSession::open calls before
 * anything else, to the wrappers, which call through one shared table of pointers that are null
 * until the load has filled them. The types and enum values still come from duckdb.h, which is
 * told to leave its own function declarations out.
 */
#pragma once
// DuckDB's C functions, loaded from its library on the first query: the
// library is large, and binding it at start cost every other tool call
// a third of its start-up. Same names and signatures as DuckDB's own, in
// this namespace, so the calls read as plain DuckDB calls.
#define DUCKDB_API_EXCLUDE_FUNCTIONS
#include <duckdb.h>

#include <expected>
#include <string>

namespace pennorak::tools::data {

// Loads the library once; the error says which file could not be used.
// Every function below may be called only after this succeeded.
std::expected<void, std::string> load_duckdb();

// Each entry is X(return type, name, parameters, arguments). The last two are parenthesised so
// that their commas stay inside one macro argument, and the arguments must repeat the parameter
// names in order, since the forwarder pastes them after the pointer. For example, the
// duckdb_row_count entry yields a pointer taking duckdb_result*, a lookup of "duckdb_row_count",
// and a body of return fns.duckdb_row_count (r). Signatures must match duckdb.h by hand: dlsym
// returns an untyped address that is cast to whatever is written here, so the compiler reports no
// mismatch. A name the library does not export fails the whole load, even if no caller uses it.
#define PNK_DUCKDB_FUNCTIONS(X)                                                                                  \
  X(duckdb_state, duckdb_create_config, (duckdb_config * out), (out))                                            \
  X(duckdb_state, duckdb_set_config, (duckdb_config config, const char* name, const char* option),             \
    (config, name, option))                                                                                      \
  X(void, duckdb_destroy_config, (duckdb_config * config), (config))                                             \
  X(duckdb_state, duckdb_open_ext,                                                                               \
    (const char* path, duckdb_database* out, duckdb_config config, char** out_error), (path, out, config, out_error)) \
  X(void, duckdb_close, (duckdb_database * db), (db))                                                            \
  X(duckdb_state, duckdb_connect, (duckdb_database db, duckdb_connection * out), (db, out))                      \
  X(void, duckdb_disconnect, (duckdb_connection * conn), (conn))                                                 \
  X(void, duckdb_interrupt, (duckdb_connection conn), (conn))                                                    \
  X(void, duckdb_free, (void* ptr), (ptr))                                                                       \
  X(duckdb_state, duckdb_query, (duckdb_connection conn, const char* query, duckdb_result* out),               \
    (conn, query, out))                                                                                          \
  X(void, duckdb_destroy_result, (duckdb_result * r), (r))                                                       \
  X(duckdb_state, duckdb_prepare, (duckdb_connection conn, const char* query, duckdb_prepared_statement* out),   \
    (conn, query, out))                                                                                          \
  X(void, duckdb_destroy_prepare, (duckdb_prepared_statement * stmt), (stmt))                                    \
  X(duckdb_statement_type, duckdb_prepared_statement_type, (duckdb_prepared_statement stmt), (stmt))             \
  X(idx_t, duckdb_prepared_statement_column_count, (duckdb_prepared_statement stmt), (stmt))                     \
  X(const char*, duckdb_prepared_statement_column_name, (duckdb_prepared_statement stmt, idx_t col), (stmt, col)) \
  X(duckdb_type, duckdb_prepared_statement_column_type, (duckdb_prepared_statement stmt, idx_t col), (stmt, col)) \
  X(const char*, duckdb_result_error, (duckdb_result * r), (r))                                                  \
  X(idx_t, duckdb_row_count, (duckdb_result * r), (r))                                                           \
  X(idx_t, duckdb_column_count, (duckdb_result * r), (r))                                                        \
  X(const char*, duckdb_column_name, (duckdb_result * r, idx_t col), (r, col))                                   \
  X(duckdb_type, duckdb_column_type, (duckdb_result * r, idx_t col), (r, col))                                   \
  X(bool, duckdb_value_is_null, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                        \
  X(bool, duckdb_value_boolean, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                        \
  X(int64_t, duckdb_value_int64, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                       \
  X(uint64_t, duckdb_value_uint64, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                     \
  X(duckdb_hugeint, duckdb_value_hugeint, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))              \
  X(duckdb_uhugeint, duckdb_value_uhugeint, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))            \
  X(float, duckdb_value_float, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                         \
  X(double, duckdb_value_double, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                       \
  X(duckdb_date, duckdb_value_date, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                    \
  X(char*, duckdb_value_varchar, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                       \
  X(duckdb_string, duckdb_value_string, (duckdb_result * r, idx_t col, idx_t row), (r, col, row))                \
  X(duckdb_state, duckdb_appender_create,                                                                        \
    (duckdb_connection conn, const char* schema, const char* table, duckdb_appender* out),                       \
    (conn, schema, table, out))                                                                                  \
  X(const char*, duckdb_appender_error, (duckdb_appender a), (a))                                                \
  X(duckdb_state, duckdb_append_data_chunk, (duckdb_appender a, duckdb_data_chunk chunk), (a, chunk))            \
  X(duckdb_logical_type, duckdb_create_logical_type, (duckdb_type type), (type))                                 \
  X(void, duckdb_destroy_logical_type, (duckdb_logical_type * type), (type))                                     \
  X(duckdb_data_chunk, duckdb_create_data_chunk, (duckdb_logical_type * types, idx_t count), (types, count))     \
  X(void, duckdb_destroy_data_chunk, (duckdb_data_chunk * chunk), (chunk))                                       \
  X(void, duckdb_data_chunk_reset, (duckdb_data_chunk chunk), (chunk))                                           \
  X(void, duckdb_data_chunk_set_size, (duckdb_data_chunk chunk, idx_t size), (chunk, size))                      \
  X(duckdb_vector, duckdb_data_chunk_get_vector, (duckdb_data_chunk chunk, idx_t col), (chunk, col))             \
  X(idx_t, duckdb_vector_size, (), ())                                                                           \
  X(void*, duckdb_vector_get_data, (duckdb_vector v), (v))                                                       \
  X(void, duckdb_vector_assign_string_element_len, (duckdb_vector v, idx_t index, const char* str, idx_t len),   \
    (v, index, str, len))                                                                                        \
  X(duckdb_state, duckdb_appender_close, (duckdb_appender a), (a))                                               \
  X(duckdb_state, duckdb_appender_destroy, (duckdb_appender * a), (a))

// Turns one entry into a prototype; args is taken but unused, because each expansion of the list
// passes all four parts. The semicolon belongs here since the list puts no separator between
// entries: duckdb_vector_size, with () for its parameters, becomes idx_t duckdb_vector_size ();
#define PNK_DUCKDB_DECLARE(ret, name, params, args) ret name params;
// Expanded inside the namespace so that these prototypes match the definitions the forwarding
// macro makes in duckdb_library.cpp. DuckDB's types are global, so a call passing a duckdb_result*
// also searches the global namespace by its argument's type; were duckdb.h's own functions
// declared there, the two equal signatures would make the call ambiguous. That is why the
// exclusion macro has to be defined before the first include of duckdb.h in a translation unit.
// The function list itself stays defined after this point, because duckdb_library.cpp expands it
// three more times.
PNK_DUCKDB_FUNCTIONS(PNK_DUCKDB_DECLARE)
#undef PNK_DUCKDB_DECLARE

}  // namespace pennorak::tools::data
