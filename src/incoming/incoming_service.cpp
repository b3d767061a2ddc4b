#include "incoming/incoming_service.h"

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "incoming/incoming_folder.h"

namespace ferryhold {

namespace {

using incoming::describe;
using incoming::IncomingFile;
using incoming::IncomingFolder;

struct Request {
  IncomingFolder folder;
  std::string path;
  std::map<std::int64_t, IncomingFile> files;
};

struct Requests {
  std::int64_t next_id = 1;
  std::map<std::int64_t, Request> requests;
  std::map<std::int64_t, std::int64_t> request_of_file;

  Request* request(const boost::json::object& args) {
    const auto found = requests.find(args.at("request").as_int64());
    return found == requests.end() ? nullptr : &found->second;
  }

  IncomingFile* file(const boost::json::object& args) {
    const auto id = args.at("file").as_int64();
    const auto owner = request_of_file.find(id);
    if (owner == request_of_file.end()) return nullptr;
    auto& files = requests.at(owner->second).files;
    const auto found = files.find(id);
    return found == files.end() ? nullptr : &found->second;
  }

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

boost::json::value have_json(const IncomingFile& file) {
  return boost::json::object{{"have", file.have()}};
}

template <typename F>
Command command(std::vector<ArgSpec> args, F body) {
  return Command{std::move(args), [body = std::move(body)](const boost::json::object& a, Reply reply) {
                   reply(body(a));
                 }};
}

}  // namespace

void register_incoming_service(Dispatcher& dispatcher, RevealFolder reveal) {
  auto state = std::make_shared<Requests>();
  std::map<std::string, Command, std::less<>> ops;

  ops["default_folder"] = command({}, [](const boost::json::object&) -> CommandResult {
    auto downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty()) downloads = QDir::homePath();
    return boost::json::value(QDir(downloads).filePath(QStringLiteral("Ferryhold")).toStdString());
  });

  ops["open"] = command({{"folder", ArgType::String}}, [state](const boost::json::object& args) -> CommandResult {
    std::string path(args.at("folder").as_string());
    if (path.empty() || path.front() != '/') return CommandError{"the folder must be an absolute path"};
    auto folder = IncomingFolder::open(path);
    if (!folder) return failed(folder.error());
    const auto id = state->next_id++;
    state->requests.emplace(id, Request{std::move(*folder), std::move(path), {}});
    return boost::json::object{{"request", id}};
  });

  ops["begin"] = command({{"request", ArgType::Integer}, {"path", ArgType::String}, {"size", ArgType::Integer}},
                         [state](const boost::json::object& args) -> CommandResult {
                           auto* request = state->request(args);
                           if (!request) return kNoRequest;
                           const auto size = args.at("size").as_int64();
                           if (size < 0) return CommandError{"the size cannot be negative"};
                           auto file = request->folder.receive(args.at("path").as_string(),
                                                               static_cast<std::uint64_t>(size));
                           if (!file) return failed(file.error());
                           const auto id = state->next_id++;
                           const std::string path = file->path().joined();
                           request->files.emplace(id, std::move(*file));
                           state->request_of_file[id] = args.at("request").as_int64();
                           return boost::json::object{{"file", id}, {"path", path}};
                         });

  ops["write"] = command({{"file", ArgType::Integer}, {"data", ArgType::String}},
                         [state](const boost::json::object& args) -> CommandResult {
                           auto* file = state->file(args);
                           if (!file) return kNoFile;
                           const auto& text = args.at("data").as_string();
                           const auto decoded = QByteArray::fromBase64Encoding(
                               QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
                               QByteArray::AbortOnBase64DecodingErrors);
                           if (!decoded) return CommandError{"the data is not base64"};
                           const auto& bytes = *decoded;
                           if (auto wrote = file->append(std::as_bytes(std::span(bytes.data(), bytes.size())));
                               !wrote)
                             return failed(wrote.error());
                           return have_json(*file);
                         });

  ops["continue_from"] = command({{"file", ArgType::Integer}, {"offset", ArgType::Integer}},
                                 [state](const boost::json::object& args) -> CommandResult {
                                   auto* file = state->file(args);
                                   if (!file) return kNoFile;
                                   const auto offset = args.at("offset").as_int64();
                                   if (offset < 0) return CommandError{"the offset cannot be negative"};
                                   if (auto kept = file->continue_from(static_cast<std::uint64_t>(offset)); !kept)
                                     return failed(kept.error());
                                   return have_json(*file);
                                 });

  ops["finish"] = command({{"file", ArgType::Integer}}, [state](const boost::json::object& args) -> CommandResult {
    auto* file = state->file(args);
    if (!file) return kNoFile;
    auto named = file->finish();
    if (!named) return failed(named.error());
    state->forget(args.at("file").as_int64());
    return boost::json::object{{"path", *named}};
  });

  ops["discard"] = command({{"file", ArgType::Integer}}, [state](const boost::json::object& args) -> CommandResult {
    if (auto* file = state->file(args)) file->discard();
    state->forget(args.at("file").as_int64());
    return nullptr;
  });

  ops["close"] = command({{"request", ArgType::Integer}}, [state](const boost::json::object& args) -> CommandResult {
    const auto id = args.at("request").as_int64();
    const auto found = state->requests.find(id);
    if (found == state->requests.end()) return nullptr;
    for (auto& [file_id, file] : found->second.files) {
      file.discard();
      state->request_of_file.erase(file_id);
    }
    state->requests.erase(found);
    return nullptr;
  });

  ops["reveal"] = command({{"request", ArgType::Integer}},
                          [state, reveal = std::move(reveal)](const boost::json::object& args) -> CommandResult {
                            const auto* request = state->request(args);
                            if (!request) return kNoRequest;
                            if (!reveal(request->path)) return CommandError{"no file manager could show the folder"};
                            return nullptr;
                          });

  dispatcher.register_service("incoming", std::move(ops));
}

}  // namespace ferryhold
