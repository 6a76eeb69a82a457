/*
 * Hands out three project paths that the build compiles in as string-literal macros.
 */
#include "testhelpers.h"

QString KZM::Test::sourceDir()
{
    return QStringLiteral(TALLOWMERE_SOURCE_DIR);
}

QString KZM::Test::buildDataDir()
{
    return QStringLiteral(TALLOWMERE_BUILD_DATA_DIR);
}

QString KZM::Test::pythonProgram()
{
    return QStringLiteral(TALLOWMERE_PYTHON);
}
