#pragma once

#include <functional>
#include <string>

namespace ferryhold {

class Dispatcher;

// Shows a folder in the desktop's file manager; false when nothing could.
using RevealFolder = std::function<bool(const std::string& folder)>;

// The page's way to save files that a browser sends to this computer, as the
// host service "incoming":
//   default_folder            -> the user's download folder's "Ferryhold"
//   open {folder}             -> {request}: files will go below that folder (made when missing)
//   begin {request, path, size} -> {file, path}: a partial file for the browser's path, made safe
//   write {file, data}        -> {have}: the next bytes (base64)
//   continue_from {file, offset} -> {have}: drops what came after offset, to resume there
//   finish {file}             -> {path}: the complete file takes its name
//   discard {file}            -> null: its partial file goes
//   close {request}           -> null: every unfinished file of the request goes
//   reveal {request}          -> null: the folder in the file manager
// Commands run on the service's own thread, one at a time in the order called,
// so the page may send writes without waiting for each answer and a slow disk
// never holds the window. Each error is the fault's words ("the disk is full"), which the page shows.
// Paths answered are below the chosen folder; the folder itself is what the
// user chose and is never sent to the browser.
void register_incoming_service(Dispatcher& dispatcher, RevealFolder reveal);

}  // namespace ferryhold
