#pragma once

#include <QString>

#include <string_view>
#include <sys/stat.h>

// A regular file's bytes, mapped read-only where they lie (reading them costs no copy). A FIFO,
// a device or a folder counts as unreadable, since reading one could block or never end.
// Reading the bytes never crashes when the file is cut or rewritten in place meanwhile: a page
// that is gone reads as zeros, and changed() then says the bytes seen may not be the file's.
// Replacing the file by rename leaves these bytes as they were.
class MappedFile {
public:
    explicit MappedFile(const QString& filename);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool readable() const { return m_readable; }
    // Why not, in a few words ("No such file or directory", "not a regular file").
    const QString& error() const { return m_error; }
    std::string_view bytes() const {
        return m_data ? std::string_view(m_data, m_size) : std::string_view("");
    }
    // True when the file was cut, grown or written since it was mapped.
    bool changed() const;

private:
    const char* m_data = nullptr;
    std::size_t m_size = 0;
    int m_fd = -1;
    int m_slot = -1; // in the table of guarded mappings, or -1
    struct stat m_opened {};
    bool m_readable = false;
    QString m_error;
};
