#include "MappedFile.h"

#include "util/Paths.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// The mappings being read: a bus error inside one of them means its file lost the page.
struct Guarded {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};
constexpr int GuardedSlots = 16;
Guarded theGuarded[GuardedSlots];
std::atomic<bool> theSlotTaken[GuardedSlots];
struct sigaction thePrevious {};
std::uintptr_t thePageSize = 4096;

// A page of a guarded mapping that the file no longer backs becomes a page of zeros, and the
// read goes on. Any other bus error is handled as it would have been without us.
void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guarded& guarded : theGuarded) {
        const std::uintptr_t begin = guarded.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= guarded.end.load(std::memory_order_acquire))
            continue;
        void* page = reinterpret_cast<void*>(address & ~(thePageSize - 1));
        const int saved = errno;
        void* zeros =
            ::mmap(page, thePageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (zeros != MAP_FAILED) {
            guarded.faulted.store(true, std::memory_order_release);
            return;
        }
    }
    if ((thePrevious.sa_flags & SA_SIGINFO) && thePrevious.sa_sigaction) {
        thePrevious.sa_sigaction(signal, info, context);
        return;
    }
    if (!(thePrevious.sa_flags & SA_SIGINFO) && thePrevious.sa_handler != SIG_DFL &&
        thePrevious.sa_handler != SIG_IGN) {
        thePrevious.sa_handler(signal);
        return;
    }
    // Back to the default: the access runs again and ends the process as before.
    ::signal(signal, SIG_DFL);
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        thePageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        ::sigaction(SIGBUS, &action, &thePrevious);
    });
}

int takeSlot(const char* data, std::size_t size) {
    installHandler();
    for (int i = 0; i < GuardedSlots; ++i) {
        bool free = false;
        if (theSlotTaken[i].compare_exchange_strong(free, true)) {
            theGuarded[i].faulted.store(false);
            theGuarded[i].end.store(reinterpret_cast<std::uintptr_t>(data) + size);
            theGuarded[i].begin.store(reinterpret_cast<std::uintptr_t>(data),
                                      std::memory_order_release);
            return i;
        }
    }
    return -1;
}

bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
} // namespace

MappedFile::MappedFile(const QString& filename) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    m_fd = ::open(Paths::encodeName(filename).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    if (::fstat(m_fd, &m_opened) != 0 || !S_ISREG(m_opened.st_mode)) {
        m_error = QStringLiteral("not a regular file");
        return;
    }
    m_readable = true;
    m_size = std::size_t(m_opened.st_size);
    if (m_size == 0)
        return;
    // Populating the mapping up front costs far less than faulting page by page.
    void* p = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_fd, 0);
    if (p == MAP_FAILED) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        m_readable = false;
        m_size = 0;
        return;
    }
    m_data = static_cast<const char*>(p);
    m_slot = takeSlot(m_data, m_size);
}

MappedFile::~MappedFile() {
    if (m_slot >= 0) {
        theGuarded[m_slot].begin.store(0, std::memory_order_release);
        theGuarded[m_slot].end.store(0);
        theSlotTaken[m_slot].store(false);
    }
    if (m_data)
        ::munmap(const_cast<char*>(m_data), m_size);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MappedFile::changed() const {
    if (m_slot >= 0 && theGuarded[m_slot].faulted.load(std::memory_order_acquire))
        return true;
    struct stat now {};
    return m_fd >= 0 && m_readable && (::fstat(m_fd, &now) != 0 || !sameState(now, m_opened));
}
