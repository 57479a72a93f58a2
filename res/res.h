#pragma once

namespace tarnwick::res {

// Registers the packed images (":/tarnwick/..."). A static library's resources are only kept by the
// linker when something calls in; every window that draws them calls this first. Idempotent.
void initResources();

} // namespace tarnwick::res
