/*
 * Wraps the lstat and utimes system calls, and translates instruction and errno values into log
 * names and status codes. The functions share no state and can be called in any order. Both
 * wrappers report failure by returning -1 with errno set, and an errno value is what
 * trelk_status_from_errno turns into a status.
 */
#include "trelk.h"

#include <cerrno>

#include <sys/stat.h>

int trelk_vio_local_stat(const char *path, trelk_file_stat_s *st)
{
    if (!path || !st) {
        errno = EINVAL;
        return -1;
    }
    struct stat sb;
    // lstat describes a symbolic link itself; with stat the link test below could never match. On
    // failure st is left untouched.
    if (::lstat(path, &sb) != 0)
        return -1;

    if (S_ISLNK(sb.st_mode))
        st->type = ItemTypeSoftLink;
    else if (S_ISDIR(sb.st_mode))
        st->type = ItemTypeDirectory;
    else if (S_ISREG(sb.st_mode))
        st->type = ItemTypeFile;
    else
        st->type = ItemTypeSkip; // devices, pipes, sockets: never synchronised
    st->modtime = sb.st_mtim.tv_sec;
    // What a directory reports as its size depends on the file system, so it is replaced by 0.
    st->size = st->type == ItemTypeDirectory ? 0 : qint64(sb.st_size);
    st->inode = sb.st_ino;
    return 0;
}

int c_utimes(const char *path, const struct timeval times[2])
{
    return ::utimes(path, times);
}

const char *trelk_instruction_str(trelk_instructions_e instruction)
{
    switch (instruction) {
    case TRELK_INSTRUCTION_NONE: return "INST_NONE";
    case TRELK_INSTRUCTION_EVAL: return "INST_EVAL";
    case TRELK_INSTRUCTION_REMOVE: return "INST_REMOVE";
    case TRELK_INSTRUCTION_RENAME: return "INST_RENAME";
    case TRELK_INSTRUCTION_NEW: return "INST_NEW";
    case TRELK_INSTRUCTION_CONFLICT: return "INST_CONFLICT";
    case TRELK_INSTRUCTION_IGNORE: return "INST_IGNORE";
    case TRELK_INSTRUCTION_SYNC: return "INST_SYNC";
    case TRELK_INSTRUCTION_STAT_ERROR: return "INST_STAT_ERR";
    case TRELK_INSTRUCTION_ERROR: return "INST_ERROR";
    case TRELK_INSTRUCTION_TYPE_CHANGE: return "INST_TYPE_CHANGE";
    case TRELK_INSTRUCTION_UPDATE_METADATA: return "INST_METADATA";
    case TRELK_INSTRUCTION_EVAL_RENAME: return "INST_EVAL_RENAME";
    }
    // Reached by values with no case above. Without a default label, compilers can warn about an
    // enumerator missing from the switch.
    return "INST_UNKNOWN";
}

trelk_status_codes_e trelk_status_from_errno(int err)
{
    switch (err) {
    case TRELK_ERRNO_SERVICE_UNAVAILABLE: return TRELK_STATUS_SERVICE_UNAVAILABLE;
    case TRELK_ERRNO_STORAGE_UNAVAILABLE: return TRELK_STATUS_STORAGE_UNAVAILABLE;
    case TRELK_ERRNO_FORBIDDEN: return TRELK_STATUS_FORBIDDEN;
    case TRELK_ERRNO_WRONG_CONTENT: return TRELK_STATUS_DISCOVERY_ERROR;
    case ENOENT: return TRELK_STATUS_NOT_FOUND;
    case EPERM:
    case EACCES: return TRELK_STATUS_PERMISSION_DENIED;
    case EAGAIN:
    case ETIMEDOUT: return TRELK_STATUS_TIMEOUT;
    case ENOSPC: return TRELK_STATUS_NO_SERVER_SPACE;
    // An errno value without its own case counts as an HTTP error.
    default: return TRELK_STATUS_HTTP_ERROR;
    }
}

bool trelk_errno_is_soft_for_subfolder(int err)
{
    return err == TRELK_ERRNO_STORAGE_UNAVAILABLE || err == TRELK_ERRNO_FORBIDDEN;
}
