/*
 * Wraps the SQLite C API for the state record. Errors become AppError::state values, and
 * statements are prepared into StatementPtr owners that finalize them. Parameters are bound with
 * each failure turned into a Status, and run and first_text step statements to their end.
 * delete_subtree binds a path together with its "path/" prefix as a blob and a length, so that a
 * query can match the rows below it byte for byte. read_row checks each column's storage class and
 * the path's UTF-8 before filling a StateRow whose path views the statement's own buffer.
 */
#include "state/sqlite.hpp"

#include <fmt/format.h>

namespace vantorel::state {

AppError sqlite_error(sqlite3* db) {
    return AppError::state(sqlite3_errmsg(db));
}

AppError sqlite_error(int code) {
    return AppError::state(sqlite3_errstr(code));
}

Result<StatementPtr> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // Passing the size means the SQL text needs no terminating NUL, which a string_view does not
    // promise.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // The handle is owned before rc is checked, so whatever sqlite3_prepare_v2 left in raw is
    // finalized on the failure path too.
    StatementPtr stmt(raw);
    if (rc != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    return stmt;
}

Status check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    return {};
}

Status bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may end before the
    // statement is stepped.
    return check_bind(db, sqlite3_bind_text64(stmt, index, text.data(), text.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status bind_optional(sqlite3* db, sqlite3_stmt* stmt, int index,
                     const std::optional<std::int64_t>& value) {
    if (value) {
        return check_bind(db, sqlite3_bind_int64(stmt, index, *value));
    }
    return check_bind(db, sqlite3_bind_null(stmt, index));
}

// Runs a statement that returns no rows to its end.
Status run(sqlite3* db, sqlite3_stmt* stmt) {
    int rc;
    // Any rows the statement yields are stepped past and discarded; only the final code decides
    // success.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    return {};
}

Status execute(sqlite3* db, std::string_view sql) {
    auto stmt = prepare(db, sql);
    if (!stmt) {
        return fail(stmt.error());
    }
    return run(db, stmt->get());
}

Status delete_subtree(sqlite3* db, std::string_view sql, std::string_view path) {
    auto stmt = prepare(db, sql);
    if (!stmt) {
        return fail(stmt.error());
    }
    sqlite3_stmt* st = stmt->get();
    std::string prefix(path);
    // For path "/a" the prefix is "/a/" with length 3, so row "/a/b" matches through ?2 and ?3
    // while "/ab" matches neither them nor ?1.
    prefix += '/';
    Status bound = bind_text(db, st, 1, path);
    if (bound) {
        bound = check_bind(
            db, sqlite3_bind_blob64(st, 2, prefix.data(), prefix.size(), SQLITE_TRANSIENT));
    }
    if (bound) {
        bound = check_bind(db, sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(prefix.size())));
    }
    if (!bound) {
        return bound;
    }
    return run(db, st);
}

// The first column of the first row a statement returns, as text (empty without a row).
Result<std::string> first_text(sqlite3* db, std::string_view sql) {
    auto stmt = prepare(db, sql);
    if (!stmt) {
        return fail(stmt.error());
    }
    std::string text;
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_ROW) {
        if (auto value = sqlite3_column_text(stmt->get(), 0); value != nullptr) {
            text = reinterpret_cast<const char*>(value);
        }
        // The remaining rows are stepped through so that an error after the first row still
        // surfaces, because rc must end as SQLITE_DONE.
        while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        }
    }
    if (rc != SQLITE_DONE) {
        return fail(sqlite_error(db));
    }
    return text;
}

namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            cp = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            cp = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            cp = byte & 0x07;
        } else {
            return false;
        }
        // The sequence needs bytes i through i+extra. A lone "\xC3" at the end gives i=0, extra=1
        // and size 1, so it is rejected here rather than read past the end.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // These are the smallest code points each length may encode. C0 80 decodes to 0 with extra
        // 1, which is below 0x80, so it is rejected as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            // SQLITE_NULL and any unlisted code both fall here.
            return "NULL";
    }
}

Result<std::optional<std::int64_t>> read_optional(sqlite3_stmt* stmt, int column,
                                                  const char* name) {
    int type = sqlite3_column_type(stmt, column);
    if (type == SQLITE_NULL) {
        return std::optional<std::int64_t>{};
    }
    if (type != SQLITE_INTEGER) {
        return fail(wrong_type(column, name, type));
    }
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt, column)};
}

}  // namespace

AppError wrong_type(int column, const char* name, int type) {
    return AppError::state(fmt::format("Invalid column type {} at index: {}, name: {}",
                                       storage_class_name(type), column, name));
}

// The row under the statement; its path points into the statement's buffer.
Result<StateRow> read_row(sqlite3_stmt* stmt) {
    StateRow entry;
    int path_type = sqlite3_column_type(stmt, 0);
    if (path_type != SQLITE_TEXT) {
        return fail(wrong_type(0, "path", path_type));
    }
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the length of the text
    // just returned; that length also counts embedded NULs, which valid_utf8 then accepts as
    // single bytes.
    std::string_view path(text == nullptr ? "" : text,
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    if (!valid_utf8(path)) {
        return fail(AppError::state("Invalid UTF-8 sequence in column 0 (path)"));
    }
    entry.path = path;
    int dir_type = sqlite3_column_type(stmt, 1);
    if (dir_type != SQLITE_INTEGER) {
        return fail(wrong_type(1, "is_dir", dir_type));
    }
    // Any nonzero integer counts as a directory.
    entry.is_dir = sqlite3_column_int64(stmt, 1) != 0;
    // kNames and fields run in parallel: entry k reads column k+2, so remote_size comes from
    // column 2 and local_mtime from column 5.
    static constexpr const char* kNames[] = {"remote_size", "remote_mtime", "local_size",
                                             "local_mtime"};
    std::optional<std::int64_t>* fields[] = {&entry.remote_size, &entry.remote_mtime,
                                             &entry.local_size, &entry.local_mtime};
    for (int k = 0; k < 4; ++k) {
        auto value = read_optional(stmt, k + 2, kNames[k]);
        if (!value) {
            return fail(value.error());
        }
        *fields[k] = *value;
    }
    return entry;
}

}  // namespace vantorel::state
