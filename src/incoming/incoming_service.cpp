/*
 * Registers the commands by which a page saves files into a folder, under the service name
 * "incoming". Each call is packed into a job and queued for one worker thread, which runs the
 * command body on the shared Requests and sends the reply from that thread. The page opens a
 * request, begins files in it, writes their data in base64 pieces, and finishes or discards each;
 * closing the request drops what is unfinished. As only jobs touch the requests, they need no
 * lock; the worker's mutex guards its queue and stop flag alone.
 */
#include "incoming/incoming_service.h"

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "incoming/incoming_folder.h"

namespace ferryhold {

namespace {

using incoming::describe;
using incoming::IncomingFile;
using incoming::IncomingFolder;

// Owns the files still in progress; a finished or discarded one leaves the map. The path is kept
// for showing the folder later, as the IncomingFolder holds only a descriptor.
struct Request {
  IncomingFolder folder;
  std::string path;
  std::map<std::int64_t, IncomingFile> files;
};

// Both kinds of id come from one counter and are not reused: the first request is 1, its first
// file 2. Each entry in request_of_file must name a request that still exists, since the lookups
// use at() on it, so whoever erases a request has to erase its files' entries too.
struct Requests {
  std::int64_t next_id = 1;
  std::map<std::int64_t, Request> requests;
  std::map<std::int64_t, std::int64_t> request_of_file;

  Request* request(const boost::json::object& args) {
    const auto found = requests.find(args.at("request").as_int64());
    return found == requests.end() ? nullptr : &found->second;
  }

  // Null for an id that is unknown or already forgotten. The pointer lasts only until the file is
  // erased, so it must not be used after forget().
  IncomingFile* file(const boost::json::object& args) {
    const auto id = args.at("file").as_int64();
    const auto owner = request_of_file.find(id);
    if (owner == request_of_file.end()) return nullptr;
    auto& files = requests.at(owner->second).files;
    const auto found = files.find(id);
    return found == files.end() ? nullptr : &found->second;
  }

  // Erasing the file closes its descriptor but leaves a partial file on disk, so a file that is
  // given up needs discard() first.
  void forget(std::int64_t file) {
    const auto owner = request_of_file.find(file);
    if (owner == request_of_file.end()) return;
    requests.at(owner->second).files.erase(file);
    request_of_file.erase(owner);
  }
};

CommandError failed(incoming::Fault fault) { return CommandError{std::string(describe(fault))}; }

const CommandError kNoRequest{"no such request"};
const CommandError kNoFile{"no such file"};

// The answer to both write and continue_from: the offset at which the next piece will land.
boost::json::value have_json(const IncomingFile& file) {
  return boost::json::object{{"have", file.have()}};
}

// The service's one thread: writes, and the flush before a file takes its name,
// can take long on a slow disk, and must neither hold the window nor pass each
// other. Everything the service keeps is touched only here.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      // The flag changes under the mutex, so the thread cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means stopping. Jobs still queued are run before the
        // thread ends, even once the flag is set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so post() does not wait behind a slow write.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last because the thread starts during construction and uses the members above at
  // once.
  std::thread thread_;
};

// The worker is the last member, so it is the first to go: it finishes what the
// page asked before the requests it works on are gone.
struct IncomingService {
  Requests requests;
  Worker worker;
};

// A command answered on the service's thread, in the order the page called.
template <typename F>
Command command(const std::shared_ptr<IncomingService>& service, std::vector<ArgSpec> args, F body) {
  return Command{std::move(args), [service, body = std::move(body)](const boost::json::object& a, Reply reply) {
                   // The job gets a plain pointer. If it held the shared one, the last release
                   // could fall on the worker thread, which would then have to join itself. The
                   // pointer stays valid because the worker's destructor waits for the queued
                   // jobs.
                   auto* running = service.get();
                   // The arguments are copied, as the job may run after the caller's object is
                   // gone. The body is copied as well, so the command can be called again.
                   running->worker.post([running, body, a, reply = std::move(reply)] {
                     // An exception that left the job would end the whole program. Here a missing
                     // argument or a failed conversion becomes an error reply instead.
                     try {
                       reply(body(running->requests, a));
                     } catch (const std::exception& e) {
                       reply(CommandError{e.what()});
                     }
                   });
                 }};
}

using Args = const boost::json::object&;

}  // namespace

// The commands share one service, each holding a reference to it, so it lives until the last of
// them is destroyed.
void register_incoming_service(Dispatcher& dispatcher, RevealFolder reveal) {
  auto service = std::make_shared<IncomingService>();
  std::map<std::string, Command, std::less<>> ops;

  // Only names a folder, such as /home/me/Downloads/Ferryhold; nothing is created until "open" is
  // called with it.
  ops["default_folder"] = command(service, {}, [](Requests&, Args) -> CommandResult {
    auto downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty()) downloads = QDir::homePath();
    return boost::json::value(QDir(downloads).filePath(QStringLiteral("Ferryhold")).toStdString());
  });

  ops["open"] = command(service, {{"folder", ArgType::String}}, [](Requests& state, Args args) -> CommandResult {
    std::string path(args.at("folder").as_string());
    // A relative path would depend on the working directory of the process. The empty check comes
    // first because front() needs a character.
    if (path.empty() || path.front() != '/') return CommandError{"the folder must be an absolute path"};
    auto folder = IncomingFolder::open(path);
    if (!folder) return failed(folder.error());
    const auto id = state.next_id++;
    state.requests.emplace(id, Request{std::move(*folder), std::move(path), {}});
    return boost::json::object{{"request", id}};
  });

  ops["begin"] = command(
      service, {{"request", ArgType::Integer}, {"path", ArgType::String}, {"size", ArgType::Integer}},
      [](Requests& state, Args args) -> CommandResult {
        auto* request = state.request(args);
        if (!request) return kNoRequest;
        const auto size = args.at("size").as_int64();
        // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
        if (size < 0) return CommandError{"the size cannot be negative"};
        auto file = request->folder.receive(args.at("path").as_string(), static_cast<std::uint64_t>(size));
        if (!file) return failed(file.error());
        const auto id = state.next_id++;
        // Taken before the file is moved into the map on the next line. It is the path as made
        // safe; the name finish() returns may carry a number.
        const std::string path = file->path().joined();
        request->files.emplace(id, std::move(*file));
        state.request_of_file[id] = args.at("request").as_int64();
        return boost::json::object{{"file", id}, {"path", path}};
      });

  ops["write"] = command(service, {{"file", ArgType::Integer}, {"data", ArgType::String}},
                         [](Requests& state, Args args) -> CommandResult {
                           auto* file = state.file(args);
                           if (!file) return kNoFile;
                           const auto& text = args.at("data").as_string();
                           // fromRawData does not copy, so the text has to outlive the decoding,
                           // which it does as part of the job's arguments. Without the abort flag
                           // Qt would skip invalid characters and the file would get wrong bytes.
                           const auto decoded = QByteArray::fromBase64Encoding(
                               QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
                               QByteArray::AbortOnBase64DecodingErrors);
                           if (!decoded) return CommandError{"the data is not base64"};
                           const auto& bytes = *decoded;
                           // A failed write leaves the file registered with the bytes it has, so
                           // the page can go on with continue_from or give it up with discard.
                           if (auto wrote = file->append(std::as_bytes(std::span(bytes.data(), bytes.size())));
                               !wrote)
                             return failed(wrote.error());
                           return have_json(*file);
                         });

  ops["continue_from"] = command(service, {{"file", ArgType::Integer}, {"offset", ArgType::Integer}},
                                 [](Requests& state, Args args) -> CommandResult {
                                   auto* file = state.file(args);
                                   if (!file) return kNoFile;
                                   const auto offset = args.at("offset").as_int64();
                                   if (offset < 0) return CommandError{"the offset cannot be negative"};
                                   if (auto kept = file->continue_from(static_cast<std::uint64_t>(offset)); !kept)
                                     return failed(kept.error());
                                   return have_json(*file);
                                 });

  ops["finish"] = command(service, {{"file", ArgType::Integer}}, [](Requests& state, Args args) -> CommandResult {
    auto* file = state.file(args);
    if (!file) return kNoFile;
    auto named = file->finish();
    // On failure the file is kept, so the page can send what is lacking, try again or discard it.
    // It is forgotten only once it has its name.
    if (!named) return failed(named.error());
    state.forget(args.at("file").as_int64());
    return boost::json::object{{"path", *named}};
  });

  // An unknown file is no error, so discarding twice, or after finish, does no harm.
  ops["discard"] = command(service, {{"file", ArgType::Integer}}, [](Requests& state, Args args) -> CommandResult {
    if (auto* file = state.file(args)) file->discard();
    state.forget(args.at("file").as_int64());
    return nullptr;
  });

  ops["close"] = command(service, {{"request", ArgType::Integer}}, [](Requests& state, Args args) -> CommandResult {
    const auto found = state.requests.find(args.at("request").as_int64());
    if (found == state.requests.end()) return nullptr;
    // Finished files have already left this map, so only partial ones are removed from disk. The
    // index entries go in the same pass, before the request they point to is erased.
    for (auto& [file_id, file] : found->second.files) {
      file.discard();
      state.request_of_file.erase(file_id);
    }
    state.requests.erase(found);
    return nullptr;
  });

  ops["reveal"] = command(service, {{"request", ArgType::Integer}},
                          [reveal = std::move(reveal)](Requests& state, Args args) -> CommandResult {
                            const auto* request = state.request(args);
                            if (!request) return kNoRequest;
                            // Called on the service's thread, so the function passed in must be
                            // able to run there, and later commands wait until it returns.
                            if (!reveal(request->path)) return CommandError{"no file manager could show the folder"};
                            return nullptr;
                          });

  dispatcher.register_service("incoming", std::move(ops));
}

}  // namespace ferryhold
