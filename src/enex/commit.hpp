// Committing the notes of an ENEX import: the page turns each exported note into a finished note
// record and hands them over in batches; they are written into the open vault as new notes, then
// indexed and their pictures and PDFs queued for text extraction.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

// The deepest nesting of arrays and objects in `value`: the value itself counts 1 when it is an
// array or object, each array or object inside it one more; a scalar alone is 0. Walks with its own
// stack, so a deep record cannot exhaust the thread's. Counts no further than `limit` + 1.
size_t json_nesting_depth(const Json& value, size_t limit);

// A UUID written in lower case: 32 hexadecimal digits, or the hyphenated 8-4-4-4-12 form.
bool is_lower_case_uuid(std::string_view id);

}  // namespace orvik
