// orva_core/handles/odbc.hpp: the owners of ODBC handles (environment, connection, statement).
//   orva_core::OdbcEnvPtr env(raw_env);     // SQLFreeHandle(SQL_HANDLE_ENV, ...) when it goes
//   orva_core::OdbcDbcPtr dbc(raw_dbc);     // disconnects first, then frees the connection handle
// Link the ODBC driver manager where you include this header.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <type_traits>

#include "orva_core/c_handle.hpp"

namespace orva_core {
namespace detail {
inline void free_odbc_env(SQLHENV handle) noexcept { SQLFreeHandle(SQL_HANDLE_ENV, handle); }
inline void free_odbc_dbc(SQLHDBC handle) noexcept {
  SQLDisconnect(handle);  // a handle that never connected answers with an error, which is of no concern here
  SQLFreeHandle(SQL_HANDLE_DBC, handle);
}
inline void free_odbc_stmt(SQLHSTMT handle) noexcept { SQLFreeHandle(SQL_HANDLE_STMT, handle); }
}  // namespace detail

using OdbcEnvPtr = CHandle<std::remove_pointer_t<SQLHENV>, detail::free_odbc_env>;
using OdbcDbcPtr = CHandle<std::remove_pointer_t<SQLHDBC>, detail::free_odbc_dbc>;
using OdbcStmtPtr = CHandle<std::remove_pointer_t<SQLHSTMT>, detail::free_odbc_stmt>;

}  // namespace orva_core
