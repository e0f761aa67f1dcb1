// An owned BSON document (libbson's bson_t) with value semantics.
#pragma once

#include <string>
#include <string_view>

#include <bson/bson.h>

namespace korvanest::providers::database::mongodb {

class BsonDocument {
 public:
  BsonDocument() : doc_(bson_new()) {}
  // Takes ownership of a document made by bson_new/bson_copy and friends.
  explicit BsonDocument(bson_t* owned) : doc_(owned ? owned : bson_new()) {}
  BsonDocument(const BsonDocument& other) : doc_(bson_copy(other.doc_)) {}
  BsonDocument(BsonDocument&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  BsonDocument& operator=(BsonDocument other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  ~BsonDocument() {
    if (doc_) bson_destroy(doc_);
  }

  // A copy of the document that an iterator stands on (its value must be a document).
  static BsonDocument from_iter(const bson_iter_t& iter);

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }
  bool empty() const { return bson_count_keys(doc_) == 0; }

  // Canonical extended JSON ("{ }" for an empty document), as libbson writes it.
  std::string canonical_json() const;
  std::string relaxed_json() const;

  friend bool operator==(const BsonDocument& a, const BsonDocument& b) { return bson_equal(a.doc_, b.doc_); }

 private:
  bson_t* doc_;
};

// Element type names as users see them in messages ("Int32", "EmbeddedDocument", ...).
std::string_view bson_type_name(bson_type_t type);

}  // namespace korvanest::providers::database::mongodb
