// Value comparison, filters, sorts and projections of the test peer.
#pragma once

#include <string>
#include <vector>

#include "mongo_peer.hpp"

namespace korvanest::tests::mongo_peer {

// Orders two BSON values: numbers by value, texts by bytes, other kinds by
// their type and then their extended JSON. Negative, zero or positive.
int compare_values(const bson_value_t& a, const bson_value_t& b);

bool matches(const bson_t* doc, const bson_t* filter);
void sort_documents(std::vector<Doc>& docs, const bson_t* sort);
Doc project(const bson_t* doc, const bson_t* projection);

// The value at a dotted path, or false.
bool find_path(const bson_t* doc, const char* path, bson_iter_t& out);

}  // namespace korvanest::tests::mongo_peer
