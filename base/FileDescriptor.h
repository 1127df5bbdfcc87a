// FileDescriptor: owns one file descriptor and closes it when destroyed or reset; -1 when
// empty. Move-only. Not synchronised: one owner at a time.
#pragma once

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Gives up ownership; the descriptor is then the caller's to close.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor and takes fd; false when close() reported an error.
    bool reset(int fd = -1);

  private:
    int fd_ = -1;
};
