/*
 * Gathers the non-empty pieces into one writev to stderr, resumes after a short write or EINTR,
 * gives up on other errors and leaves errno unchanged.
 */
#include "say.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

namespace mtdtext {

void say_pieces(const Piece *pieces, size_t count) {
    iovec iov[say_max_pieces];
    size_t n = 0;
    for (size_t i = 0; i < count && n < say_max_pieces; ++i) {
        // Empty pieces take up none of the iov slots.
        if (pieces[i].len == 0)
            continue;
        iov[n].iov_base = const_cast<char *>(pieces[i].text);
        iov[n].iov_len = pieces[i].len;
        ++n;
    }
    // Messages are whole lines; finish a partial write rather than cut one.
    const int saved = errno;
    iovec *v = iov;
    while (n > 0) {
        ssize_t done = writev(STDERR_FILENO, v, static_cast<int>(n));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        size_t left = static_cast<size_t>(done);
        // With pieces of 8 and 5 bytes and 10 written, the first is dropped and the second resumes
        // 2 bytes in.
        while (n > 0 && left >= v->iov_len) {
            left -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + left;
            v->iov_len -= left;
        }
    }
    errno = saved;
}

} // namespace mtdtext
