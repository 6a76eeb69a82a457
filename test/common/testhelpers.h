#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <QString>

namespace KZM {
namespace Test {

    /** Writes @p contents to @p path, creating missing parent folders; false on any failure. */
    bool writeFile(const QString &path, const QByteArray &contents);

    /** The whole content of @p path, or a null QByteArray when it cannot be read. */
    QByteArray readFile(const QString &path);

    /** The permission bits (07777) of @p path itself, a link not followed; -1 when there is nothing. */
    int modeOf(const QString &path);

    /**
     * Whether this process runs row @p index (from 0) of a table of @p count rows: every row, or with
     * TALLOWMERE_TEST_SHARD=K/N in the environment only the K-th of N equal runs of rows in a row, so that the
     * suite can spread a long table over several entries (tallowmere_add_test in test/CMakeLists.txt).
     */
    bool inTestShard(int index, int count);

    /**
     * Makes an entry impossible to remove: immutable for root, else a read-only folder above it. Undone when
     * the object goes. protect() is false when neither works here.
     */
    class Protection
    {
    public:
        Protection() = default;
        Q_DISABLE_COPY(Protection)
        ~Protection();
        bool protect(const QString &file);

    private:
        bool setImmutable(bool on);

        QString _folder;
        QString _file;
    };

    // Where the tests find the project.
    /** The source tree, without a trailing "/". */
    QString sourceDir();
    /** The build tree's shared data folder (share/tallowmere), without a trailing "/". */
    QString buildDataDir();
    /** The Python interpreter that runs the development server. */
    QString pythonProgram();

} // namespace Test
} // namespace KZM
