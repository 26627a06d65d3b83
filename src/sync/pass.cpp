#include "sync/pass.hpp"

namespace vantorel::sync {

// Placeholder so that callers link while the pass itself is being written;
// it refuses to run rather than pretend that anything was synchronised.
Result<PassOutcome> sync_pass(const SyncContext&) {
    return fail(AppError::other("passe de synchronisation indisponible dans cette version"));
}

}  // namespace vantorel::sync
