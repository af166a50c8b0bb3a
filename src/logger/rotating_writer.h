// A log-file writer that switches files by time and size, keeps a link to the
// current file and deletes old files.
//
// File names are the base name followed by "." and the local time as
// YYYYmmddHHMM, rounded down to a multiple of the rotation time (counted on
// the local clock, so 60 minutes switch on the hour and 1440 at local
// midnight); when a size limit is set, a full file continues under the same
// name followed by ".1", ".2", ... skipping names that exist.
//
// Thread safety: Write may be called from any thread; one mutex covers
// choosing, beginning and writing the file, so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/base/mutex.h"
#include "src/logger/logger.h"

namespace sms::logger {

struct RotatingWriterOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::string base_name;                  // file names are base_name + ".YYYYmmddHHMM"
  std::string link_name;                  // a symbolic link to the current file; empty for none
  std::chrono::minutes rotation_time{0};  // 0: a new name every minute
  std::int64_t rotation_size = 0;         // bytes; 0 for no size limit
  std::uint64_t rotation_count = 0;       // files kept; 0 for no count limit
  std::chrono::minutes max_age{0};        // age at which files are deleted
  Clock clock;                            // empty: the system clock
};

class RotatingWriter : public Sink {
 public:
  // Fails with "options MaxAge and RotationCount cannot be both set"; with
  // neither set, files older than 7 days are deleted. Opens no file.
  static Result<std::shared_ptr<RotatingWriter>> New(RotatingWriterOptions options);

  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` to the current file, beginning a new file first when the
  // time or the size asks for one. Fails when the file cannot be begun.
  Status Write(std::string_view line) override;

  // The name of the file being written; empty before the first write.
  std::string CurrentFile() const;

  // Waits until the deletion of old files started by the last switch is done.
  void WaitForCleanup();

  // The file name for `when` (before any generation suffix).
  std::string FileNameAt(std::chrono::system_clock::time_point when) const;

 private:
  explicit RotatingWriter(RotatingWriterOptions options);

  Status PrepareFile() SMS_REQUIRES(mu_);
  Status BeginFile(const std::string& name) SMS_REQUIRES(mu_);
  Status Rotate(const std::string& name) SMS_REQUIRES(mu_);
  Status PointLink(const std::string& name) const;
  std::vector<std::string> FilesToDelete(const std::string& current) const;

  RotatingWriterOptions options_;
  mutable Mutex mu_;
  int fd_ SMS_GUARDED_BY(mu_) = -1;               // the open file
  std::string current_base_ SMS_GUARDED_BY(mu_);  // name without generation
  std::string current_name_ SMS_GUARDED_BY(mu_);  // name with generation
  int generation_ SMS_GUARDED_BY(mu_) = 0;
  std::thread deleter_ SMS_GUARDED_BY(mu_);  // the last background deletion
};

}  // namespace sms::logger
