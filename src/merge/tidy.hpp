// Merging and conflicts, as far as opening a vault uses them: the tidy pass.
#pragma once

namespace orvik {

struct VaultSession;

// The tidy pass: folds the cloud-folder conflict copies of the vault's small JSON files, then
// merges notebooks and tags that two devices created under the same name. Runs on a thread of its
// own; never fails (problems are logged as "[twins]" lines).
void run_twins_pass(VaultSession& session);

}  // namespace orvik
