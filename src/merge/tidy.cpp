#include "merge/tidy.hpp"

namespace orvik {

// Nothing is folded until the merge component lands; a vault opens as it is.
void run_twins_pass(VaultSession&) {}

}  // namespace orvik
