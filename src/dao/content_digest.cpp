#include "dao/content_digest.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sodium.h>

#include "dao/digest_parts.h"

namespace dao {

namespace {

using detail::Blake;
using detail::hexOf;
using detail::kPartSize;
using detail::PartDigest;

PartDigest digestOfPart(const char* data, std::size_t size) {
  PartDigest d;
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(data), size, nullptr, 0);
  return d;
}

// The processors this process may run on (a machine's share given to it, a container's
// or `taskset`'s, is fewer than the machine has); the machine's count where that is not known.
unsigned coresToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Hashes the parts handed to it on helper threads, each part in a buffer of its own that
// is given out again once hashed; with no helper thread it hashes each part as it comes.
class PartHasher {
 public:
  struct Buffer {
    // Left uninitialised: each part is read into it before it is used.
    std::unique_ptr<char[]> data{new char[kPartSize]};
    std::size_t size = 0;
    std::size_t part = 0;
    bool free = true;
  };

  PartHasher() {
    if (sodium_init() < 0) {
      // The library's fastest hashing is chosen there; the hash works without it all the same.
    }
    const unsigned cores = coresToRunOn();
    helpers_ = cores > 1 ? std::min(4u, cores - 1) : 0;
    // Room for the pass to run ahead of the hashing by some MiB, so that the writing, and
    // the wait for the disk at its end, go on while the parts are hashed. The buffers are
    // made as the pass needs them: a small file takes one, and none is cleared first.
    maxBuffers_ = helpers_ > 0 ? helpers_ + 12 : 1;
  }
  ~PartHasher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // A buffer for the next part: waits while every buffer is still to be hashed.
  Buffer& take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (Buffer& b : buffers_)
        if (b.free) {
          b.free = false;
          return b;
        }
      if (buffers_.size() < maxBuffers_) {
        Buffer& b = buffers_.emplace_back();
        b.free = false;
        return b;
      }
      changed_.wait(lock);
    }
  }

  // The next part, in the buffer take() gave: `size` bytes of it.
  void submit(Buffer& b, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    b.size = size;
    b.part = digests_.size();
    digests_.emplace_back();
    if (threads_.size() < helpers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        helpers_ = threads_.size();  // no more threads to be had: the rest is hashed here
      }
    }
    if (threads_.empty()) {
      digests_[b.part] = digestOfPart(b.data.get(), size);
      b.free = true;
      return;
    }
    queue_.push_back(&b);
    lock.unlock();
    changed_.notify_one();  // only the helpers wait while the pass submits: one is enough
  }

  // The digest of every part submitted, once each is hashed.
  std::string finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    Blake whole;
    for (const PartDigest& d : digests_) whole.add(d.data(), d.size());
    const PartDigest d = whole.finish();
    return hexOf(d.data(), d.size());
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Buffer* b = queue_.front();
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      const PartDigest d = digestOfPart(b->data.get(), b->size);
      lock.lock();
      digests_[b->part] = d;
      b->free = true;
      --busy_;
      changed_.notify_all();
    }
  }

  unsigned helpers_ = 0;
  std::size_t maxBuffers_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Buffer> buffers_;
  std::deque<Buffer*> queue_;
  std::vector<PartDigest> digests_;
  std::vector<std::thread> threads_;
  int busy_ = 0;
  bool stopping_ = false;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Fills `buffer` from the content at `offset` as far as it goes: the bytes read, or -1.
long long fill(const PartReader& read, char* buffer, std::size_t size, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    const long long n = read(buffer + filled, size - filled, offset + static_cast<std::int64_t>(filled));
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(filled);
}

}  // namespace

PassResult PassContent(const PartReader& read, int out, bool forceToDisk) {
  PassResult result;
  PartHasher hasher;
  for (;;) {
    PartHasher::Buffer& b = hasher.take();
    const long long n = fill(read, b.data.get(), kPartSize, result.bytes);
    if (n < 0) {
      result.readFailed = true;
      return result;
    }
    if (n == 0) {
      b.free = true;  // not submitted: no helper knows of it
      break;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (out >= 0) {
      if (!writeAll(out, b.data.get(), size)) {
        result.writeErrno = errno;
        return result;
      }
      // Start writing this part to the disk while the next one is read.
      ::sync_file_range(out, result.bytes, n, SYNC_FILE_RANGE_WRITE);
    }
    hasher.submit(b, size);
    result.bytes += n;
    if (size < kPartSize) break;
  }
  if (out >= 0 && forceToDisk && ::fsync(out) != 0) {
    result.writeErrno = errno;
    return result;
  }
  result.digest = hasher.finish();
  return result;
}

std::string Sha256Of(const PartReader& read) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kPartSize);
  for (std::int64_t offset = 0;;) {
    const long long n = fill(read, buffer.data(), buffer.size(), offset);
    if (n < 0) return {};
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(n));
    offset += n;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hexOf(digest, sizeof digest);
}

}  // namespace dao
