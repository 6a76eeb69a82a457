/*
 * Keeps one sync folder's context usable from run to run: trees, status and run state gather in it
 * until they are cleared in place or handed out. An abort request outlasts both, until
 * trelk_resume() clears it.
 */
#include "trelk_p.h"

namespace {

QByteArray folderPath(const char *path)
{
    QByteArray folder(path);
    if (!folder.endsWith('/'))
        folder.append('/');
    return folder;
}

} // namespace

trelk_s::trelk_s(const char *localPath, KZM::SyncJournalDb *journal)
    : localPath(folderPath(localPath))
    , journal(journal)
    , run(new trelk_run)
{
}

// Defaulted here because the unique_ptr member needs the complete trelk_run, which the header only
// declares.
trelk_s::~trelk_s() = default;

std::shared_ptr<void> trelk_s::takeRunAndReinitialize()
{
    struct Leftovers
    {
        trelk_tree local;
        trelk_tree remote;
        std::unique_ptr<trelk_run> run;
    };
    auto left = std::make_shared<Leftovers>();
    left->local = std::move(local);
    left->remote = std::move(remote);
    left->run = std::move(run);
    // The move left run null; this allocates the new one that the rename functions dereference
    // unchecked.
    reinitialize();
    return left;
}

void trelk_s::reinitialize()
{
    local.clear();
    remote.clear();
    run.reset(new trelk_run);
    phase = TRELK_PHASE_INIT;
    statusCode = TRELK_STATUS_OK;
    errorString.clear();
    remoteRootPerms = KZM::RemotePermissions();
}

void trelk_request_abort(trelk_s *ctx)
{
    ctx->abortRequested = true;
}

void trelk_resume(trelk_s *ctx)
{
    ctx->abortRequested = false;
}

void trelk_set_userdata(trelk_s *ctx, void *userdata)
{
    ctx->userdata = userdata;
}

trelk_status_codes_e trelk_get_status(trelk_s *ctx)
{
    return ctx->statusCode;
}

const char *trelk_get_status_string(trelk_s *ctx)
{
    return ctx->errorString.isEmpty() ? nullptr : ctx->errorString.constData();
}

int trelk_rename_count(trelk_s *ctx)
{
    return ctx->run->renamedFolders.size();
}

QByteArray trelk_rename_adjust_parent_path_source(trelk_s *ctx, const QByteArray &path)
{
    const QMap<QByteArray, QByteArray> &moved = ctx->run->renamedFolders;
    if (moved.isEmpty())
        return path;
    // Tries the whole path, then each parent, so the longest match wins: with "a/b" mapped to "x",
    // "a/b/c" becomes "x/c". Without a further slash cut turns -1, ending the loop.
    int cut = path.size();
    while (cut > 0) {
        const auto it = moved.constFind(path.left(cut));
        if (it != moved.constEnd())
            return it.value() + path.mid(cut);
        cut = path.lastIndexOf('/', cut - 1);
    }
    return path;
}
