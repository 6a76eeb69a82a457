/*
 * Exports the library's symbols while it is built, imports them elsewhere.
 */
#pragma once

#include <QtGlobal>

#ifdef DRAVLIN_BUILD_LIB
#define DRAVLIN_EXPORT Q_DECL_EXPORT
#else
#define DRAVLIN_EXPORT Q_DECL_IMPORT
#endif
