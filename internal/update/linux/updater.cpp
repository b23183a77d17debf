#include "internal/update/linux/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/confined.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"
#include "internal/update/linux/feed.h"

namespace tamberlow::update::native {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The code of every failure of this updater; the description says what failed.
constexpr int64_t kUpdateFailedCode = 1;
constexpr std::string_view kSignatureSuffix = ".minisig";
// Beside the staging folders: the signing time of the newest feed accepted.
constexpr std::string_view kFeedTimeName = ".feed-timestamp";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kArchiveName = "archive";
constexpr std::string_view kTreeName = "tree";
// Progress is reported in pieces of at least this size, or this often.
constexpr uint64_t kProgressBytes = 256 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{100};

struct Job {
  enum class Kind { Check, Choice } kind = Kind::Check;
  std::string feedURL;
  bool allowsBeta = false;
  UpdateChoice choice = UpdateChoice::Dismiss;
  UpdateStage stage = UpdateStage::NotDownloaded;
};

// What the updater shares with the tasks it queues on the main thread and with the replies it
// hands out, which may outlive it.
struct Shared : std::enable_shared_from_this<Shared> {
  UpdaterDelegate* delegate = nullptr;
  UserDriver* driver = nullptr;
  std::shared_ptr<MainThread> mainThread;
  std::atomic<bool> stopped{false};
  bool sessionActive = false;  // main thread only

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Job> jobs;  // guarded by mu

  void push(Job job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_all();
  }

  // Queues the callbacks on the main thread; `last` ends the session as they run, in the same
  // task. Nothing is delivered once the updater has stopped.
  void post(std::function<void(UpdaterDelegate&, UserDriver&)> work, bool last = false) {
    mainThread->post([self = shared_from_this(), work = std::move(work), last] {
      if (self->stopped) return;
      // The worker is done with the session: its last callbacks may start the next one.
      if (last) self->sessionActive = false;
      work(*self->delegate, *self->driver);
    });
  }
};

// A staging folder ".staging-<random>" (0700) in the staging folder, reached only through its
// descriptor, holding the downloaded `archive` and the unpacked `tree`. Removed on destruction.
class Staging {
 public:
  static base::Expected<Staging> create(int folderFd) {
    TAMBERLOW_TRY_ASSIGN(std::string id, base::randomHex(8));
    std::string name = std::string(kStagingPrefix) + id;
    if (::mkdirat(folderFd, name.c_str(), 0700) != 0) {
      return base::fail(base::sysError("make staging folder", errno));
    }
    Staging s(folderFd, name);
    s.fd_ = base::UniqueFd(::openat(folderFd, name.c_str(), kDirFlags));
    if (!s.fd_ || ::fchmod(s.fd_.get(), 0700) != 0) {
      return base::fail(base::sysError("open staging folder", errno));
    }
    s.archive_ = base::UniqueFd(::openat(s.fd_.get(), std::string(kArchiveName).c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!s.archive_) return base::fail(base::sysError("make staging archive", errno));
    return s;
  }

  Staging(Staging&& o) noexcept
      : folderFd_(o.folderFd_),
        name_(std::move(o.name_)),
        fd_(std::move(o.fd_)),
        archive_(std::move(o.archive_)),
        tree_(std::move(o.tree_)) {
    o.name_.clear();
  }
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    archive_.reset();
    tree_.reset();
    fd_.reset();
    if (!name_.empty()) (void)base::confined::removeTreeAt(folderFd_, name_);
  }

  int fd() const { return fd_.get(); }
  int archive() const { return archive_.get(); }
  int tree() const { return tree_.get(); }
  const std::string& name() const { return name_; }

  // Deletes the archive, so that bytes that failed their check are never read again.
  void dropArchive() {
    archive_.reset();
    (void)::unlinkat(fd_.get(), std::string(kArchiveName).c_str(), 0);
  }

  base::Status makeTree() {
    if (::mkdirat(fd_.get(), std::string(kTreeName).c_str(), 0700) != 0) {
      return base::fail(base::sysError("make staging tree", errno));
    }
    tree_ = base::UniqueFd(::openat(fd_.get(), std::string(kTreeName).c_str(), kDirFlags));
    if (!tree_ || ::fchmod(tree_.get(), 0700) != 0) {
      return base::fail(base::sysError("open staging tree", errno));
    }
    return {};
  }

 private:
  Staging(int folderFd, std::string name) : folderFd_(folderFd), name_(std::move(name)) {}
  int folderFd_;
  std::string name_;
  base::UniqueFd fd_;
  base::UniqueFd archive_;
  base::UniqueFd tree_;
};

// Hands the driver the bytes received in pieces, so that a fast download does not flood the
// main thread.
class ProgressReporter {
 public:
  explicit ProgressReporter(Shared& shared) : shared_(shared) {}
  void add(uint64_t bytes) {
    pending_ += bytes;
    auto now = base::SteadyClock::now();
    if (pending_ >= kProgressBytes || now - last_ >= kProgressInterval) flush(now);
  }
  void flush(base::SteadyTime now = base::SteadyClock::now()) {
    last_ = now;
    if (pending_ == 0) return;
    uint64_t bytes = pending_;
    pending_ = 0;
    shared_.post([bytes](UpdaterDelegate&, UserDriver& driver) { driver.dataReceived(bytes); });
  }

 private:
  Shared& shared_;
  uint64_t pending_ = 0;
  base::SteadyTime last_ = base::SteadyClock::now();
};

class FeedUpdater final : public Updater {
 public:
  FeedUpdater(UpdaterDelegate& delegate, UserDriver& driver, std::shared_ptr<MainThread> mainThread,
              FeedUpdaterOptions options)
      : shared_(std::make_shared<Shared>()), opts_(std::move(options)) {
    shared_->delegate = &delegate;
    shared_->driver = &driver;
    shared_->mainThread = std::move(mainThread);
    opts_.https.userAgent = "Tamberlow/" + opts_.version;
  }

  ~FeedUpdater() override { stop(); }

  base::Status start() override {
    if (started_) return base::fail("the updater is already started");
    if (shared_->stopped) return base::fail("the updater is stopped");
    initHttps();
    initFeedParser();
    if (opts_.install) opts_.install->removeStaleStaging();
    stagingFolder_ = base::UniqueFd(::open(opts_.stagingFolder.c_str(), kDirFlags));
    if (!stagingFolder_) {
      return base::fail(base::sysError("open update staging folder " + opts_.stagingFolder, errno));
    }
    std::lock_guard lock(workerMu_);
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    started_ = true;
    return {};
  }

  // Nothing is automatic here: checks come only from the bridge.
  void setAutomaticallyChecks(bool) override {}
  void setAutomaticallyDownloads(bool) override {}
  void setSendsSystemProfile(bool) override {}

  bool canCheckForUpdates() override {
    return started_ && !shared_->stopped && !shared_->sessionActive;
  }
  void checkForUpdates() override { beginCheck(true); }
  void checkForUpdatesInBackground() override { beginCheck(false); }

  // Waits for the worker to end, which never waits for the main thread: the bridge lives to the
  // end of the process, so a worker left unjoined would outlive everything it reads.
  void stop() override {
    shared_->stopped = true;
    std::lock_guard workerLock(workerMu_);
    worker_.request_stop();
    {
      std::lock_guard lock(shared_->mu);
      shared_->cv.notify_all();
    }
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

 private:
  void beginCheck(bool manual) {
    if (!canCheckForUpdates()) return;
    shared_->sessionActive = true;
    if (manual) shared_->driver->userInitiatedCheckStarted();
    bool beta = shared_->delegate->allowedChannels().contains(std::string(kBetaChannel));
    shared_->push(
        Job{.kind = Job::Kind::Check, .feedURL = shared_->delegate->feedURL(), .allowsBeta = beta});
  }

  std::optional<Job> next(std::stop_token stop) {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, stop, [&] { return !shared_->jobs.empty(); });
    if (stop.stop_requested() || shared_->jobs.empty()) return std::nullopt;
    Job job = std::move(shared_->jobs.front());
    shared_->jobs.pop_front();
    return job;
  }

  void run(std::stop_token stop) {
    while (std::optional<Job> job = next(stop)) {
      // The worker's edge: what a session's work lets out (the main loop's code, the quit
      // hook) fails that session as an error would, and the worker takes the next job.
      if (std::optional<base::Error> thrown = base::catchAtEdge("update session", [&] {
            if (job->kind == Job::Kind::Check) {
              check(*job, stop);
            } else {
              choose(*job, stop);
            }
          })) {
        (void)base::catchAtEdge("update session", [&] { fail(*thrown); });
      }
    }
    staging_.reset();
  }

  // The end of a session with a failure: one updater error and the finished cycle.
  void fail(const base::Error& err) {
    offer_.reset();
    staging_.reset();
    updateLock_.reset();
    UpdaterError e{.code = kUpdateFailedCode, .description = err.text()};
    shared_->post(
        [e](UpdaterDelegate& delegate, UserDriver& driver) {
          driver.updaterError(e, Acknowledgement());
          delegate.finishedUpdateCycle(e);
        },
        true);
  }

  void check(const Job& job, std::stop_token stop) {
    offer_.reset();
    staging_.reset();
    base::Expected<std::optional<FeedRelease>> found = findRelease(job, stop);
    if (stop.stop_requested()) return;
    if (!found) return fail(found.error());
    if (!*found) {
      UpdaterError none{.code = kNoUpdateFoundCode, .description = "No update is available"};
      shared_->post(
          [none](UpdaterDelegate& delegate, UserDriver& driver) {
            driver.noUpdateFound(none, Acknowledgement());
            delegate.finishedUpdateCycle(none);
          },
          true);
      return;
    }
    offer_ = std::move(**found);
    OfferedUpdate offered{.displayVersion = offer_->version,
                          .build = offer_->build,
                          .releaseNotesURL = offer_->releaseNotesURL};
    shared_->post([offered, reply = choiceReply(UpdateStage::NotDownloaded)](
                      UpdaterDelegate& delegate, UserDriver& driver) {
      delegate.foundValidUpdate(offered);
      driver.updateFound(offered, UpdateStage::NotDownloaded, reply);
    });
  }

  ChoiceReply choiceReply(UpdateStage stage) {
    std::weak_ptr<Shared> shared = shared_;
    return ChoiceReply([shared, stage](UpdateChoice choice) {
      if (auto s = shared.lock()) {
        s->push(Job{.kind = Job::Kind::Choice, .choice = choice, .stage = stage});
      }
    });
  }

  base::Expected<std::optional<FeedRelease>> findRelease(const Job& job, std::stop_token stop) {
    base::Expected<std::string> feed = fetchDocument(job.feedURL, kMaxFeedBytes, opts_.https, stop);
    if (!feed) return base::fail(base::wrap("fetch release feed", feed.error()));
    base::Expected<std::string> signature = fetchDocument(
        job.feedURL + std::string(kSignatureSuffix), kMaxSignatureBytes, opts_.https, stop);
    if (!signature)
      return base::fail(base::wrap("fetch release feed signature", signature.error()));
    TAMBERLOW_TRY_ASSIGN(VerifiedDocument verified,
                         verifyDocument(std::move(*feed), *signature, opts_.key, newestFeedTime()));
    TAMBERLOW_TRY_ASSIGN(std::vector<FeedRelease> releases, parseFeed(verified, opts_.platform));
    TAMBERLOW_TRY(recordFeedTime(verified.timestamp()));
    return selectRelease(releases, opts_.runningBuild, job.allowsBeta);
  }

  void choose(const Job& job, std::stop_token stop) {
    if (!offer_) return;
    if (job.choice == UpdateChoice::Dismiss) {
      offer_.reset();
      staging_.reset();
      updateLock_.reset();
      shared_->post(
          [](UpdaterDelegate& delegate, UserDriver& driver) {
            driver.dismissInstallation();
            delegate.finishedUpdateCycle(std::nullopt);
          },
          true);
      return;
    }
    if (job.stage == UpdateStage::NotDownloaded) {
      if (opts_.install) {
        base::Expected<base::UniqueFd> lock = opts_.install->lockForUpdate();
        if (!lock) return fail(lock.error());
        updateLock_ = std::move(*lock);
      }
      if (base::Status s = stage(stop); !s) {
        if (!stop.stop_requested()) fail(s.error());
        return;
      }
      shared_->post(
          [reply = choiceReply(UpdateStage::Installing)](UpdaterDelegate&, UserDriver& driver) {
            driver.readyToInstallAndRelaunch(reply);
          });
      return;
    }
    if (!opts_.install || !staging_) {
      return fail(base::Error("installing an update is not available for this install"));
    }
    base::Expected<std::string> target = opts_.install->install(
        staging_->fd(), staging_->name(), offer_->buildNumber, stop, offer_->version);
    if (!target) {
      if (!stop.stop_requested()) fail(target.error());
      return;
    }
    // The session lives on (no further check) while the application closes; the update lock
    // goes with the process.
    requestRelaunch({.target = *target, .previous = opts_.install->layout()});
    shared_->post([](UpdaterDelegate&, UserDriver& driver) { driver.installing(true); });
    if (opts_.quit) opts_.quit();
  }

  // Downloads, checks and unpacks the offer into a new staging folder.
  base::Status stage(std::stop_token stop) {
    const FeedRelease& r = *offer_;
    uint64_t length = r.length;
    shared_->post([length](UpdaterDelegate&, UserDriver& driver) {
      driver.downloadStarted();
      driver.expectedContentLength(length);
    });
    staging_.reset();
    base::Expected<Staging> made = Staging::create(stagingFolder_.get());
    if (!made) return base::fail(base::wrap("stage update", made.error()));
    staging_.emplace(std::move(*made));
    TAMBERLOW_TRY(download(r, stop));
    shared_->post([](UpdaterDelegate&, UserDriver& driver) { driver.extractionStarted(); });
    TAMBERLOW_TRY(staging_->makeTree());
    if (base::Status s = extractRelease(staging_->archive(), staging_->tree(), opts_.limits, stop);
        !s) {
      return base::fail(base::wrap("unpack update", s.error()));
    }
    if (::fsync(staging_->fd()) != 0) {
      return base::fail(base::sysError("unpack update: sync staging folder", errno));
    }
    return {};
  }

  // The archive as it arrives: its length and SHA-256 are taken from the bytes written, and a
  // mismatch with the feed deletes it.
  base::Status download(const FeedRelease& r, std::stop_token stop) {
    base::Sha256 digest;
    uint64_t received = 0;
    ProgressReporter progress(*shared_);
    const int fd = staging_->archive();
    std::function<base::Status(std::string_view)> sink =
        [&](std::string_view data) -> base::Status {
      TAMBERLOW_TRY(base::writeAll(fd, data));
      digest.update(data);
      received += data.size();
      progress.add(data.size());
      return {};
    };
    base::Status fetched = fetchToSink(r.url, r.length, opts_.https, stop, sink);
    progress.flush();
    if (!fetched) {
      staging_->dropArchive();
      return base::fail(base::wrap("download update", fetched.error()));
    }
    if (received != r.length) {
      staging_->dropArchive();
      return base::fail(
          fmt::format("download update: received {} bytes where the release feed signed {}",
                      received, r.length));
    }
    if (digest.finishHex() != r.sha256) {
      staging_->dropArchive();
      return base::fail("download update: the SHA-256 digest differs from the release feed's");
    }
    return {};
  }

  // The signing time of the newest feed accepted before; 0 when none was (or it is unreadable).
  uint64_t newestFeedTime() const {
    base::UniqueFd fd(::openat(stagingFolder_.get(), std::string(kFeedTimeName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return 0;
    char buf[32] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    uint64_t value = 0;
    if (n <= 0) return 0;
    std::string_view text = base::trimSpace(std::string_view(buf, static_cast<size_t>(n)));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
  }

  base::Status recordFeedTime(uint64_t timestamp) {
    if (timestamp <= newestFeedTime()) return {};
    TAMBERLOW_TRY_ASSIGN(std::string id, base::randomHex(8));
    std::string temp = fmt::format("{}.{}", kFeedTimeName, id);
    base::UniqueFd fd(::openat(stagingFolder_.get(), temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::fail(base::sysError("record release feed time", errno));
    base::Status written = base::writeAll(fd.get(), std::to_string(timestamp) + "\n");
    if (written && ::fsync(fd.get()) != 0) written = base::fail(base::sysError("sync", errno));
    fd.reset();
    if (written && ::renameat(stagingFolder_.get(), temp.c_str(), stagingFolder_.get(),
                              std::string(kFeedTimeName).c_str()) != 0) {
      written = base::fail(base::sysError("rename", errno));
    }
    if (!written) {
      (void)::unlinkat(stagingFolder_.get(), temp.c_str(), 0);
      return base::fail(base::wrap("record release feed time", written.error()));
    }
    (void)::fsync(stagingFolder_.get());
    return {};
  }

  std::shared_ptr<Shared> shared_;
  FeedUpdaterOptions opts_;
  base::UniqueFd stagingFolder_;
  // The worker's own: the session's offer and its staging folder.
  std::optional<FeedRelease> offer_;
  std::optional<Staging> staging_;
  base::UniqueFd updateLock_;  // the install's update lock, from the install choice on
  std::atomic<bool> started_{false};
  std::mutex workerMu_;  // orders start and the stops that join the worker
  std::jthread worker_;  // guarded by workerMu_; last: it stops and joins before the rest goes
};

}  // namespace

std::string platformName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

UpdaterFactory feedUpdaterFactory(FeedUpdaterOptions options) {
  return [options = std::move(options)](UpdaterDelegate& delegate, UserDriver& driver,
                                        std::shared_ptr<MainThread> mainThread) {
    return std::make_shared<FeedUpdater>(delegate, driver, std::move(mainThread), options);
  };
}

}  // namespace tamberlow::update::native
