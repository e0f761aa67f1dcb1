/*
 * Pins down the exact output of the application's error type: code names, categories, default
 * messages, JSON, log text, debug text and the shortened page form. The expectations are literal
 * strings, so a change in key order, spacing or wording fails here. One table-driven test walks
 * the codes by enum value and checks them against a hand-written table. The remaining tests build
 * single errors with custom messages or context and compare the rendered forms. No state is shared
 * between tests except the constant table.
 */
#include <gtest/gtest.h>

#include "support/app_error.hpp"

namespace korvanest {
namespace {

// One row of the expected table. A row holds no enum value: its position in the array is the value
// it is checked against, so rows must stay in enum order. The empty message in the CONN_001 row
// stands for "no default message" and is not itself compared.
struct ExpectedCode {
  const char* name;
  const char* category;
  const char* message;
};

// The whole code table, written out independently of the implementation.
const ExpectedCode kExpected[] = {
    {"CONN_001", "CONNECTION", ""},
    {"CONN_002", "CONNECTION", "Connection not found"},
    {"CONN_003", "CONNECTION", "Connection is not healthy"},
    {"CONN_004", "CONNECTION", "Connection test failed"},
    {"CONN_005", "CONNECTION", "Connection timed out"},
    {"CONN_006", "CONNECTION", "Connection recovery is needed"},
    {"CONN_007", "CONNECTION", "Invalid connection string format"},
    {"CONN_008", "CONNECTION", "Not connected to database"},
    {"CONN_009", "CONNECTION", "Failed to create database provider"},
    {"CONN_010", "CONNECTION", "Reconnection attempt failed"},
    {"CONN_011", "CONNECTION", "Connection error occurred"},
    {"CONN_012", "CONNECTION", "Authentication failed — check username/password"},
    {"CONN_013", "CONNECTION", "Redis key already exists"},
    {"SSH_001", "CONNECTION", "SSH tunnel could not be established"},
    {"IAM_001", "CONNECTION", "AWS IAM authentication failed"},
    {"QUERY_001", "QUERY", "Query execution failed"},
    {"QUERY_002", "QUERY", "Query was cancelled"},
    {"QUERY_003", "QUERY", "Failed to cancel query"},
    {"QUERY_004", "QUERY", "Update execution failed"},
    {"QUERY_005", "QUERY", "Failed to parse query"},
    {"QUERY_006", "QUERY", "Query execution timed out"},
    {"QUERY_007", "QUERY", "Query not found"},
    {"QUERY_008", "QUERY", "Folder not found"},
    {"QUERY_009", "QUERY", "Invalid move operation"},
    {"QUERY_010", "QUERY", "Write operation blocked in read-only connection mode"},
    {"SCHEMA_001", "SCHEMA", "Failed to list databases"},
    {"SCHEMA_002", "SCHEMA", "Failed to get database info"},
    {"SCHEMA_003", "SCHEMA", "Failed to get database name"},
    {"SCHEMA_004", "SCHEMA", "Failed to switch database"},
    {"SCHEMA_005", "SCHEMA", "Failed to create database"},
    {"SCHEMA_006", "SCHEMA", "Failed to list tables"},
    {"SCHEMA_007", "SCHEMA", "Failed to get table name"},
    {"SCHEMA_008", "SCHEMA", "Failed to get table info"},
    {"SCHEMA_009", "SCHEMA", "Failed to fetch schema"},
    {"SCHEMA_010", "SCHEMA", "Failed to fetch columns"},
    {"SCHEMA_011", "SCHEMA", "Database type not supported"},
    {"TX_001", "TRANSACTION", "Transaction is already active"},
    {"TX_002", "TRANSACTION", "Failed to begin transaction"},
    {"TX_003", "TRANSACTION", "Failed to commit transaction"},
    {"TX_004", "TRANSACTION", "Failed to rollback transaction"},
    {"TX_005", "TRANSACTION", "No active transaction"},
    {"VALID_001", "VALIDATION", "Invalid input data"},
    {"VALID_002", "VALIDATION", "Invalid parameter"},
    {"VALID_003", "VALIDATION", "Invalid ID format"},
    {"VALID_004", "VALIDATION", "Invalid name"},
    {"VALID_005", "VALIDATION", "Invalid file path"},
    {"VALID_006", "VALIDATION", "Invalid host"},
    {"VALID_007", "VALIDATION", "Invalid configuration"},
    {"VALID_008", "VALIDATION", "Invalid format"},
    {"VALID_009", "VALIDATION", "Invalid command"},
    {"VALID_010", "VALIDATION", "Invalid database"},
    {"VALID_011", "VALIDATION", "Invalid filter JSON"},
    {"VALID_012", "VALIDATION", "Circular reference detected"},
    {"SESSION_001", "SESSION", "Session already exists"},
    {"SESSION_002", "SESSION", "Session not found"},
    {"SESSION_003", "SESSION", "Session has no active connection"},
    {"EXPORT_001", "EXPORT", "Export operation failed"},
    {"IMPORT_001", "IMPORT", "Import operation failed"},
    {"IMPORT_002", "IMPORT", "Failed to read import file"},
    {"IMPORT_003", "IMPORT", "Failed to parse import file"},
    {"IMPORT_004", "IMPORT", "Could not resolve the target table's columns for import"},
    {"IMPORT_005", "IMPORT", "Too many columns to import in a single row"},
    {"SYS_001", "SYSTEM", "IO error occurred"},
    {"SYS_002", "SYSTEM", "JSON error occurred"},
    {"SYS_003", "SYSTEM", "Database error occurred"},
    {"SYS_004", "SYSTEM", "SQLite error occurred"},
    {"SYS_005", "SYSTEM", "Failed to acquire lock"},
    {"SYS_006", "SYSTEM", "Scan operation failed"},
    {"SYS_007", "SYSTEM", "Failed to open database"},
    {"SYS_008", "SYSTEM", "Failed to set database pragma"},
    {"SYS_009", "SYSTEM", "Internal invariant violated"},
    {"SYS_010", "SYSTEM", "Internal error"},
    {"RES_001", "RESOURCE", "Resource not found"},
    {"RES_002", "RESOURCE", "Feature not implemented"},
    {"RES_003", "RESOURCE", "Operation not supported"},
    {"RES_004", "RESOURCE", "Operation in progress"},
    {"RES_005", "RESOURCE", "Group not found"},
    {"RES_006", "RESOURCE", "Parent not found"},
    {"RES_007", "RESOURCE", "Data mapping error"},
    {"RES_008", "RESOURCE", "Operation forbidden"},
    {"AI_001", "ASSISTANT", "AI provider not configured"},
    {"AI_002", "ASSISTANT", "AI provider authentication failed"},
    {"AI_003", "ASSISTANT", "AI provider request failed"},
    {"AI_004", "ASSISTANT", "AI provider request timed out"},
    {"AI_005", "ASSISTANT", "AI streaming failed"},
    {"AI_006", "ASSISTANT", "AI conversation not found"},
    {"AI_007", "ASSISTANT", "Invalid AI model"},
    {"AI_008", "ASSISTANT", "AI context too large"},
    {"AI_009", "ASSISTANT", "AI provider does not support tool-calling"},
    {"AI_010", "ASSISTANT", "Conversation is bound to a different connection"},
    {"AI_011", "ASSISTANT", "API key format does not match the selected provider"},
    {"AI_012", "ASSISTANT", "GitHub Copilot authentication required"},
    {"AI_013", "ASSISTANT", "GitHub Copilot subscription required"},
    {"BACKUP_001", "BACKUP", "Backup operation failed"},
    {"BACKUP_002", "BACKUP", "Restore operation failed"},
    {"BACKUP_003", "BACKUP", "CLI tool not found"},
    {"BACKUP_004", "BACKUP", "CLI tool version mismatch"},
    {"BACKUP_005", "BACKUP", "Backup cancelled"},
    {"BACKUP_006", "BACKUP", "Backup file not found"},
    {"BACKUP_007", "BACKUP", "Invalid backup file format"},
    {"BACKUP_008", "BACKUP", "Backup process execution failed"},
    {"BACKUP_009", "BACKUP", "Backup compression failed"},
    {"BACKUP_010", "BACKUP", "Backup download failed"},
    {"BACKUP_011", "BACKUP", "Another backup or restore operation is already in progress"},
    {"BACKUP_012", "BACKUP", "Restore target database exists; confirmation required"},
    {"ENC_001", "ENCRYPTION", "Encryption operation failed"},
    {"ENC_002", "ENCRYPTION", "Decryption operation failed"},
    {"ENC_003", "ENCRYPTION", "Master encryption key not initialized"},
    {"ENC_004", "ENCRYPTION", "Key derivation failed"},
    {"ENC_005", "ENCRYPTION", "Invalid encrypted data format"},
    {"ENC_006", "ENCRYPTION", "Credential migration failed"},
    {"FBK_001", "SYSTEM", "Could not submit feedback"},
    {"UPD_001", "SYSTEM", "Could not check for newer versions"},
};

// Casts each index from 0 to kErrorCodeCount - 1 to ErrorCode and compares the result with the row
// at the same index. This relies on the enumerators being contiguous from 0. A code inserted in
// the middle of the enum needs its row at the same place, otherwise every later row is compared
// with the wrong code.
TEST(AppErrorTable, EveryCodeHasItsCategoryAndDefaultMessage) {
  // Fatal on purpose: with a count larger than the table, the loop below would index past the end
  // of kExpected, so the test has to stop here and not merely record a failure.
  ASSERT_EQ(std::size(kExpected), kErrorCodeCount);
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    const auto& want = kExpected[i];
    // Adds the expected code name to any failure in this iteration, since the assertions sit in a
    // loop and their line numbers alone would not tell which row failed.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(error_code_name(code), want.name);
    EXPECT_EQ(error_category_name(error_code_category(code)), want.category);
    // Row 0 is CONN_001, which has no default text. The lookup must give a null pointer and not an
    // empty string, and the message-based checks below are skipped because there is no default to
    // compare with.
    if (i == 0) {
      EXPECT_EQ(error_code_default_message(code), nullptr);
      continue;
    }
    // From here on the error carries only its default message and no context, so the JSON must
    // have no "context" key and the text no "(context: ...)" suffix.
    const AppError e = AppError::from_code(code);
    // Joined by hand so that key order counts: code, message, category. The leading std::string
    // makes each + a string concatenation instead of an addition of char pointers. The message
    // goes in without escaping, so a table message containing a quote or backslash would not match
    // the serialized form.
    const std::string expected_json = std::string("{\"code\":\"") + want.name + "\",\"message\":\"" + want.message +
                                      "\",\"category\":\"" + want.category + "\"}";
    EXPECT_EQ(serialize_app_error(e).dump(-1, ' ', false, json::error_handler_t::strict), expected_json);
    EXPECT_EQ(app_error_text(e), std::string("[") + want.name + "] " + want.message);
  }
}

// Setting the same key twice keeps one entry with the later value, so "k" ends as "b". In the
// JSON, context sits between message and category.
TEST(AppErrorForms, ContextIsThirdAndReplacedByKey) {
  AppError e = AppError::from_code(ErrorCode::RES_001).with_context("k", "a").with_context("k", "b");
  EXPECT_EQ(serialize_app_error(e).dump(),
            R"({"code":"RES_001","message":"Resource not found","context":{"k":"b"},"category":"RESOURCE"})");
  // The text form writes a space after the colon in the context, unlike the compact JSON above.
  EXPECT_EQ(app_error_text(e), R"([RES_001] Resource not found (context: {"k": "b"}))");
}

TEST(AppErrorForms, TextAndDebugForms) {
  AppError e = AppError(ErrorCode::QUERY_001, "syntax error").with_context("op", "GET");
  EXPECT_EQ(app_error_text(e), R"([QUERY_001] syntax error (context: {"op": "GET"}))");
  // what() must carry the full text, context included, so code that catches the error through its
  // what() string sees the same details as app_error_text. STREQ compares the characters, not the
  // pointers.
  EXPECT_STREQ(e.what(), R"([QUERY_001] syntax error (context: {"op": "GET"}))");
  // The debug form differs from the JSON: the category is a bare mixed-case word (Query, not
  // "QUERY"), and a present context is wrapped in Some(...), while a missing one prints None, as
  // the next check shows.
  EXPECT_EQ(debug_app_error(e),
            R"(AppError { code: "QUERY_001", message: "syntax error", context: Some({"op": "GET"}), category: Some(Query) })");
  EXPECT_EQ(debug_app_error(AppError::from_code(ErrorCode::SYS_005)),
            R"(AppError { code: "SYS_005", message: "Failed to acquire lock", context: None, category: Some(System) })");
}

// Only JSON's own escaping may touch a message. In the raw string below, \" is two literal
// characters, the escape for the quote in the message, while the dash stays as its UTF-8 bytes.
TEST(AppErrorForms, QuotesAndNonAsciiPassUnchanged) {
  AppError e(ErrorCode::CONN_001, "host \"db\" — refused");
  EXPECT_EQ(serialize_app_error(e).dump(), R"({"code":"CONN_001","message":"host \"db\" — refused","category":"CONNECTION"})");
  EXPECT_EQ(AppError::from_code(ErrorCode::CONN_012).message(), "Authentication failed \xE2\x80\x94 check username/password");
}

// The limit counts bytes, and a character that would cross it is dropped whole so the result stays
// valid UTF-8. The two-byte character starts at offset kPageTextLimit - 1, so only the bytes
// before it are kept.
TEST(AppErrorForms, LongTextsAreCutForThePageAtACharacterBoundary) {
  // "é" is two bytes: the one that would straddle the limit is left out whole.
  const std::string text = std::string(kPageTextLimit - 1, 'a') + "\xC3\xA9" + std::string(5000, 'b');
  // The same long text is used as message and as context value, because both must be cut.
  const AppError e = AppError(ErrorCode::QUERY_001, text).with_context("detail", text);
  const json page = serialize_app_error_for_page(e);
  // The marker is added after the kept part and is not counted against the limit. It reports kept
  // and original sizes in bytes: with a limit of 100, the text is 99 + 2 + 5000 = 5101 bytes and
  // the marker reads "[truncated, 99 of 5101 bytes]" after the ellipsis.
  const std::string cut = std::string(kPageTextLimit - 1, 'a') + "\xE2\x80\xA6[truncated, " +
                          std::to_string(kPageTextLimit - 1) + " of " + std::to_string(text.size()) + " bytes]";
  EXPECT_EQ(page["message"], cut);
  EXPECT_EQ(page["context"]["detail"], cut);
  EXPECT_EQ(page["code"], "QUERY_001");
  // What the program keeps is whole; texts within the limit reach the page unchanged.
  EXPECT_EQ(serialize_app_error(e)["message"], text);
  // The limit is inclusive: a text of exactly kPageTextLimit bytes gets neither cut nor marker.
  EXPECT_EQ(cut_for_page(std::string(kPageTextLimit, 'x')), std::string(kPageTextLimit, 'x'));
}

// Equality is judged by serializing both errors again, so it covers code, message, context and
// category as the JSON shows them. The custom message differs from TX_003's default, so a reader
// that rebuilt the error from the code alone would fail.
TEST(AppErrorForms, RoundTripThroughJson) {
  AppError e = AppError(ErrorCode::TX_003, "commit failed").with_context("probe_liveness", "1");
  AppError back = app_error_from_json(serialize_app_error(e));
  EXPECT_EQ(serialize_app_error(back), serialize_app_error(e));
}

}  // namespace
}  // namespace korvanest
