/*
 * Turns libbson's values into ones the rest of the code can own: an iterator's nested document
 * becomes a BsonDocument, a rendered document becomes a std::string, and a type code becomes a
 * readable name. Failures never surface as errors here; they come back as an empty document, an
 * empty string or "Unknown".
 */
#include "providers/database/mongodb/command/bson_document.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

// libbson hands over a buffer that must go back through bson_free, so the text is copied first. A
// null buffer, from a failed conversion, gives "".
std::string take_json(char* text) {
  std::string out = text ? text : "";
  bson_free(text);
  return out;
}

}  // namespace

BsonDocument BsonDocument::from_iter(const bson_iter_t& iter) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&iter) || BSON_ITER_HOLDS_ARRAY(&iter)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&iter)) {
      bson_iter_document(&iter, &length, &data);
    } else {
      bson_iter_array(&iter, &length, &data);
    }
  }
  // Still null for any other element type. An array passes: its bytes are a document keyed by
  // position, so [7] becomes {"0": 7}.
  if (!data) return BsonDocument();
  // The bytes are copied, so the result outlives the iterator's document.
  return BsonDocument(bson_new_from_data(data, length));
}

std::string BsonDocument::canonical_json() const {
  return take_json(bson_as_canonical_extended_json(doc_, nullptr));
}

std::string BsonDocument::relaxed_json() const { return take_json(bson_as_relaxed_extended_json(doc_, nullptr)); }

std::string_view bson_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_DOCUMENT: return "EmbeddedDocument";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_BINARY: return "Binary";
    case BSON_TYPE_UNDEFINED: return "Undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_DATE_TIME: return "DateTime";
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_REGEX: return "RegularExpression";
    case BSON_TYPE_DBPOINTER: return "DbPointer";
    case BSON_TYPE_CODE: return "JavaScriptCode";
    case BSON_TYPE_SYMBOL: return "Symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScriptCodeWithScope";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_TIMESTAMP: return "Timestamp";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_DECIMAL128: return "Decimal128";
    case BSON_TYPE_MAXKEY: return "MaxKey";
    case BSON_TYPE_MINKEY: return "MinKey";
    default: return "Unknown";
  }
}

}  // namespace korvanest::providers::database::mongodb
