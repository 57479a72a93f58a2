/*
 * Registers the packed images once, from the initializer of a function-local static.
 */
#include "res/res.h"

#include <QtGlobal>

// Stays at global scope because Q_INIT_RESOURCE cannot be used inside a namespace.
static void initTarnwickQrc() {
    Q_INIT_RESOURCE(tarnwick);
}

namespace tarnwick::res {

void initResources() {
    static const bool done = [] {
        initTarnwickQrc();
        return true;
    }();
    (void)done;
}

} // namespace tarnwick::res
