// The peer's in-memory state, shared by the framing and the command handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "mongo_peer.hpp"

namespace korvanest::tests::mongo_peer {

// A collection's documents, and the keys of their _id values for insert's
// duplicate check. Those keys are read once and then kept by insert's own
// appends; every other change goes through change_docs(), which lets them
// go, so the next insert reads them again.
class Collection {
 public:
  const std::vector<Doc>& docs() const { return docs_; }
  std::vector<Doc>& change_docs() {
    ids_.reset();
    return docs_;
  }

  template <class KeyOf>
  std::unordered_set<std::string>& ids(KeyOf&& key_of) {
    if (!ids_) {
      ids_.emplace();
      ids_->reserve(docs_.size());
      for (const Doc& d : docs_) ids_->insert(key_of(d));
    }
    return *ids_;
  }
  // A document whose key insert has just added to ids().
  void append_with_id(Doc d) { docs_.push_back(std::move(d)); }

  std::vector<Doc> indexes;
  std::optional<std::string> view_on;
  Doc options;  // of create: capped, size, max, validator, ...

 private:
  std::vector<Doc> docs_;
  std::optional<std::unordered_set<std::string>> ids_;
};
using Database = std::map<std::string, Collection>;
using Store = std::map<std::string, Database>;

struct Cursor {
  std::string ns;
  std::vector<Doc> docs;
  std::size_t next = 0;
  bool tailing = false;  // a change stream: open, with nothing new
};

struct MongoPeer::Impl {
  mutable std::mutex mutex;
  Store data;
  std::map<std::string, Store> transactions;  // by session and transaction number
  std::map<std::int64_t, Cursor> cursors;
  std::int64_t next_cursor = 1000;
  std::vector<std::pair<std::string, Doc>> log;
  ReplyVariants variants;
  std::map<std::string, std::string> refusals;
  bool drop_get_more = false;
  bool endless_get_more = false;
  std::chrono::milliseconds trickle{0};
  struct Raw {
    MongoPeer::RawReply reply;
    bool always = false;
  };
  std::map<std::string, Raw> raw_replies;
  int connection_id = 0;
};

inline const char* const kEnvelopeKeys[] = {"$db", "lsid", "txnNumber", "autocommit", "startTransaction",
                                            "$clusterTime", "$readPreference"};

inline std::string text_of(const bson_t* d, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d, key) || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  return bson_iter_utf8(&it, nullptr);
}

inline bool has(const bson_t* d, const char* key) { return bson_has_field(d, key); }

inline std::optional<Doc> sub_document(const bson_t* d, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d, key) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    return std::nullopt;
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  return Doc(bson_new_from_data(data, len));
}

inline std::vector<Doc> array_documents(const bson_t* d, const char* key) {
  std::vector<Doc> out;
  bson_iter_t it, item;
  if (!bson_iter_init_find(&it, d, key) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &item)) return out;
  while (bson_iter_next(&item)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&item, &len, &data);
    out.emplace_back(bson_new_from_data(data, len));
  }
  return out;
}

inline std::int64_t integer_of(const bson_t* d, const char* key, std::int64_t fallback) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return fallback;
  return bson_iter_as_int64(&it);
}

inline bool flag_of(const bson_t* d, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, d, key) && bson_iter_as_bool(&it);
}

inline void append_docs(bson_t* out, const char* key, const std::vector<Doc>& docs) {
  bson_t array;
  bson_append_array_begin(out, key, -1, &array);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    bson_append_document(&array, std::to_string(i).c_str(), -1, docs[i].get());
  }
  bson_append_array_end(out, &array);
}

inline Doc without_envelope(const bson_t* body) {
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, body);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (std::none_of(std::begin(kEnvelopeKeys), std::end(kEnvelopeKeys),
                     [&](const char* k) { return std::strcmp(k, key) == 0; })) {
      bson_append_iter(out.get(), key, -1, &it);
    }
  }
  return out;
}

}  // namespace korvanest::tests::mongo_peer
