// The system calls of the file layer, each through an entry of a table that
// starts at the real call, so that a test can put a failing one in its
// place, in process, on either system. The program never changes an entry:
// each call costs one indirect call. The C library's streams and directory
// listings are not here: the calls they make inside don't pass through it.
//
// Each list gives, per entry: the field, the system's name for the call, the
// return type, the parameters, the arguments as passed on, and what the call
// returns when it fails (errno, or on Windows GetLastError, tells why;
// posix_fadvise returns the error itself).
#pragma once

#ifdef _WIN32
#ifndef _WIN32_WINNT
// Has to stand before windows.h is included, since that header reads the value to decide which
// calls it declares; set later, it would change nothing. A build that sets its own value keeps it,
// but one below 0x0600 would hide GetFinalPathNameByHandleA, and the table's entry for it would no
// longer compile.
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleA
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>

#ifdef _WIN32

// The parameters and the arguments stand in parentheses so that their commas don't split them: X
// always gets six arguments. The entry for closeHandle, for example, becomes the function BOOL
// closeHandle(HANDLE handle) { return ::CloseHandle (handle); } in SystemCalls.cpp. Some failure
// values are ambiguous by themselves: INVALID_SET_FILE_POINTER can be the low half of a valid
// position, FILE_TYPE_UNKNOWN can be a true answer, and FindNextFileA also returns FALSE at the
// end of a listing, so GetLastError must settle it. GetFullPathNameA and GetFinalPathNameByHandleA
// return the size needed, not 0, when the buffer is too small.
#define ZOR_SYSTEM_CALLS(X)                                                                                          \
  X(createFileA, CreateFileA, HANDLE,                                                                                \
    (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,         \
     HANDLE model),                                                                                                  \
    (path, access, share, security, disposition, flags, model), INVALID_HANDLE_VALUE)                                \
  X(readFile, ReadFile, BOOL, (HANDLE file, LPVOID data, DWORD size, LPDWORD done, LPOVERLAPPED where),              \
    (file, data, size, done, where), FALSE)                                                                          \
  X(writeFile, WriteFile, BOOL, (HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED where),           \
    (file, data, size, done, where), FALSE)                                                                          \
  X(flushFileBuffers, FlushFileBuffers, BOOL, (HANDLE file), (file), FALSE)                                          \
  X(setFilePointer, SetFilePointer, DWORD, (HANDLE file, LONG low, PLONG high, DWORD method),                        \
    (file, low, high, method), INVALID_SET_FILE_POINTER)                                                             \
  X(setFilePointerEx, SetFilePointerEx, BOOL, (HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD method),      \
    (file, to, at, method), FALSE)                                                                                   \
  X(setEndOfFile, SetEndOfFile, BOOL, (HANDLE file), (file), FALSE)                                                  \
  X(getFileSizeEx, GetFileSizeEx, BOOL, (HANDLE file, PLARGE_INTEGER size), (file, size), FALSE)                     \
  X(getFileType, GetFileType, DWORD, (HANDLE file), (file), FILE_TYPE_UNKNOWN)                                       \
  X(getFileInformationByHandle, GetFileInformationByHandle, BOOL,                                                    \
    (HANDLE file, LPBY_HANDLE_FILE_INFORMATION info), (file, info), FALSE)                                           \
  X(getFileInformationByHandleEx, GetFileInformationByHandleEx, BOOL,                                                \
    (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size), (file, kind, info, size), FALSE)         \
  X(getFinalPathNameByHandleA, GetFinalPathNameByHandleA, DWORD,                                                     \
    (HANDLE file, LPSTR path, DWORD size, DWORD flags), (file, path, size, flags), 0)                                \
  X(getFileAttributesA, GetFileAttributesA, DWORD, (LPCSTR path), (path), INVALID_FILE_ATTRIBUTES)                   \
  X(setFileAttributesA, SetFileAttributesA, BOOL, (LPCSTR path, DWORD attributes), (path, attributes), FALSE)        \
  X(getFullPathNameA, GetFullPathNameA, DWORD, (LPCSTR path, DWORD size, LPSTR full, LPSTR* part),                   \
    (path, size, full, part), 0)                                                                                     \
  X(moveFileExA, MoveFileExA, BOOL, (LPCSTR from, LPCSTR to, DWORD flags), (from, to, flags), FALSE)                 \
  X(replaceFileA, ReplaceFileA, BOOL,                                                                                \
    (LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, LPVOID exclude, LPVOID reserved),               \
    (replaced, replacement, backup, flags, exclude, reserved), FALSE)                                                \
  X(deleteFileA, DeleteFileA, BOOL, (LPCSTR path), (path), FALSE)                                                    \
  X(createDirectoryA, CreateDirectoryA, BOOL, (LPCSTR path, LPSECURITY_ATTRIBUTES security), (path, security),       \
    FALSE)                                                                                                           \
  X(findFirstFileA, FindFirstFileA, HANDLE, (LPCSTR pattern, LPWIN32_FIND_DATAA found), (pattern, found),            \
    INVALID_HANDLE_VALUE)                                                                                            \
  X(findNextFileA, FindNextFileA, BOOL, (HANDLE search, LPWIN32_FIND_DATAA found), (search, found), FALSE)           \
  X(findClose, FindClose, BOOL, (HANDLE search), (search), FALSE)                                                    \
  X(closeHandle, CloseHandle, BOOL, (HANDLE handle), (handle), FALSE)                                                \
  X(getDiskFreeSpaceExA, GetDiskFreeSpaceExA, BOOL,                                                                  \
    (LPCSTR path, PULARGE_INTEGER available, PULARGE_INTEGER total, PULARGE_INTEGER free),                           \
    (path, available, total, free), FALSE)

#else

// open, openat, fcntl and ioctl take their last argument always: the table
// holds no variadic entry, so that an entry can be replaced by a plain function.
#define ZOR_POSIX_SYSTEM_CALLS(X)                                                                                    \
  X(open, open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), -1)                            \
  X(openat, openat, int, (int directory, const char* path, int flags, mode_t mode), (directory, path, flags, mode),  \
    -1)                                                                                                              \
  X(close, close, int, (int fd), (fd), -1)                                                                           \
  X(read, read, ssize_t, (int fd, void* data, size_t size), (fd, data, size), -1)                                    \
  X(pread, pread, ssize_t, (int fd, void* data, size_t size, off_t at), (fd, data, size, at), -1)                    \
  X(pwrite, pwrite, ssize_t, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at), -1)            \
  X(fsync, fsync, int, (int fd), (fd), -1)                                                                           \
  X(ftruncate, ftruncate, int, (int fd, off_t length), (fd, length), -1)                                             \
  X(fstat, fstat, int, (int fd, struct stat* info), (fd, info), -1)                                                  \
  X(fstatat, fstatat, int, (int directory, const char* path, struct stat* info, int flags),                          \
    (directory, path, info, flags), -1)                                                                              \
  X(stat, stat, int, (const char* path, struct stat* info), (path, info), -1)                                        \
  X(lstat, lstat, int, (const char* path, struct stat* info), (path, info), -1)                                      \
  X(readlinkat, readlinkat, ssize_t, (int directory, const char* path, char* buffer, size_t size),                   \
    (directory, path, buffer, size), -1)                                                                             \
  X(renameat, renameat, int, (int fromDirectory, const char* from, int toDirectory, const char* to),                 \
    (fromDirectory, from, toDirectory, to), -1)                                                                      \
  X(unlinkat, unlinkat, int, (int directory, const char* path, int flags), (directory, path, flags), -1)             \
  X(linkat, linkat, int, (int fromDirectory, const char* from, int toDirectory, const char* to, int flags),          \
    (fromDirectory, from, toDirectory, to, flags), -1)                                                               \
  X(mkdirat, mkdirat, int, (int directory, const char* path, mode_t mode), (directory, path, mode), -1)              \
  X(faccessat, faccessat, int, (int directory, const char* path, int mode, int flags),                               \
    (directory, path, mode, flags), -1)                                                                              \
  X(access, access, int, (const char* path, int mode), (path, mode), -1)                                             \
  X(flock, flock, int, (int fd, int operation), (fd, operation), -1)                                                 \
  X(fcntl, fcntl, int, (int fd, int command, int argument), (fd, command, argument), -1)                             \
  X(ioctl, ioctl, int, (int fd, unsigned long request, void* argument), (fd, request, argument), -1)                 \
  X(flistxattr, flistxattr, ssize_t, (int fd, char* names, size_t size), (fd, names, size), -1)                      \
  X(fchown, fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), -1)                                 \
  X(fchmod, fchmod, int, (int fd, mode_t mode), (fd, mode), -1)                                                      \
  X(posix_fadvise, posix_fadvise, int, (int fd, off_t at, off_t length, int advice), (fd, at, length, advice), EIO)  \
  X(mmap, mmap, void*, (void* address, size_t length, int protection, int flags, int fd, off_t at),                  \
    (address, length, protection, flags, fd, at), MAP_FAILED)                                                        \
  X(munmap, munmap, int, (void* address, size_t length), (address, length), -1)                                     \
  X(fstatvfs, fstatvfs, int, (int fd, struct statvfs* info), (fd, info), -1)                                         \
  X(getgroups, getgroups, int, (int size, gid_t* groups), (size, groups), -1)

#ifdef __linux__
// These fields exist in the table on Linux alone, so code that names one must itself be under
// __linux__. That an entry is there says only that the C library declares the call: a kernel or
// file system may still refuse renameat2 or its flags (ENOSYS, EINVAL), and a caller needs another
// way for that case. getrandom may give fewer bytes than asked for, so its result is a count to
// check and not just a success.
#define ZOR_LINUX_SYSTEM_CALLS(X)                                                                                    \
  X(renameat2, renameat2, int,                                                                                       \
    (int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags),                      \
    (fromDirectory, from, toDirectory, to, flags), -1)                                                               \
  X(sync_file_range, sync_file_range, int, (int fd, off64_t at, off64_t length, unsigned int flags),                 \
    (fd, at, length, flags), -1)                                                                                     \
  X(syncfs, syncfs, int, (int fd), (fd), -1)                                                                         \
  X(getrandom, getrandom, ssize_t, (void* data, size_t size, unsigned int flags), (data, size, flags), -1)
#else
// Expands to nothing, so that the joined list below can name this part on every POSIX system. The
// table then has no such fields at all, rather than null ones: a use of them outside Linux fails
// when it is compiled and not when it is called.
#define ZOR_LINUX_SYSTEM_CALLS(X)
#endif

#if defined(__linux__) && defined(STATX_BTIME)
// The preprocessor can't ask whether a function is declared, so the macro STATX_BTIME, which comes
// with the declaration of statx, stands for it. The test works only after sys/stat.h is included
// above. It speaks for the headers alone: an older kernel can still fail the call with ENOSYS, and
// a file system may not supply every field asked for in mask, which is why the result carries a
// mask of its own.
#define ZOR_STATX_SYSTEM_CALL(X)                                                                                     \
  X(statx, statx, int, (int directory, const char* path, int flags, unsigned int mask, struct statx* info),          \
    (directory, path, flags, mask, info), -1)
#else
// Reached both off Linux and on Linux with headers that lack statx. Code that uses the statx field
// needs the same two-part condition as above, since __linux__ alone doesn't promise the field.
#define ZOR_STATX_SYSTEM_CALL(X)
#endif

// The parts are joined with nothing between them, so whatever is passed as X must bring its own
// separator: a semicolon for the fields, a comma for the initializers and names, a plus sign for
// the count. The order here is the order of the fields, with statx last where it exists.
#define ZOR_SYSTEM_CALLS(X) ZOR_POSIX_SYSTEM_CALLS(X) ZOR_LINUX_SYSTEM_CALLS(X) ZOR_STATX_SYSTEM_CALL(X)

#endif

// Turns an entry into a pointer to a function, using the parenthesized parameters as they stand:
// the entry for fsync gives int(*fsync) (int fd); and its system name, arguments and failure value
// are dropped.
#define ZOR_SYSTEM_CALL_FIELD(field, name, Return, parameters, arguments, failure) Return(*field) parameters;

// Every system call of the file layer, one field each.
struct SystemCallTable {
  // SystemCalls.cpp fills the table by position from this same list, so fields and calls can't get
  // out of step; a field written by hand here would shift or outrun them. The entries are plain
  // pointers read without a lock, also by the closing threads, so replace or reset them only while
  // no other thread may be calling through the table, for instance after WaitForClosingThreads. A
  // replacement for unlinkat must be async-signal-safe, because the cleanup handler calls it.
  ZOR_SYSTEM_CALLS(ZOR_SYSTEM_CALL_FIELD)
};

#undef ZOR_SYSTEM_CALL_FIELD

// What the platform files call.
extern SystemCallTable SystemCalls;
// The real calls, for a replacement to pass on to.
extern const SystemCallTable RealSystemCalls;

// Every entry back to its real call.
void ResetSystemCalls();

// Drops all six arguments, so an entry adds one to the count whatever its types are.
#define ZOR_SYSTEM_CALL_ONE(field, name, Return, parameters, arguments, failure) +1
// The leading 0 gives the first +1 something to add to, and keeps the expression valid for an
// empty list. With three entries it would read 0 +1 +1 +1, which is 3; the POSIX list with the
// Linux calls and statx comes to 30 + 4 + 1 = 35, the Windows list to 24. The count therefore
// differs by platform and headers and shouldn't be written as a number elsewhere. It is a
// compile-time constant because it sizes the array of names below, where index i belongs to the
// table's field i.
constexpr size_t SystemCallCount = 0 ZOR_SYSTEM_CALLS(ZOR_SYSTEM_CALL_ONE);
#undef ZOR_SYSTEM_CALL_ONE
// Each entry's name as the system spells it, in the order of the list.
extern const char* const SystemCallNames[SystemCallCount];
