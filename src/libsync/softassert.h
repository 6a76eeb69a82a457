#pragma once

#include <QtGlobal>

// A broken expectation is logged at critical level and the program carries on: a wrong assumption in one
// corner must not take the user's running syncs down with it.
#define KZ_ASSERT(cond) \
    do { \
        if (!(cond)) \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__); \
    } while (false)
