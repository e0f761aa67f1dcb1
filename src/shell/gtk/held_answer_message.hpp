// What the window and its extension in the web view's process agree on for a
// held answer: a large answer's envelope written into a sealed memory file,
// whose descriptor travels with a WebKit user message to the page's process.
// The extension reads the envelope there with the engine's JSON reader (the
// one JSON.parse runs) straight from the file and hands the value to the
// page's bridge, which holds it until the call's reply says to take it.
// Shared by both sides; no GTK or WebKit here.
#pragma once

#include <cstddef>

namespace korvanest::shell::gtk {

// The user message's name. Its parameters: the calling document's token, the
// call's number, the text's size in bytes (a NUL follows it in the file),
// and the first row key and the count of the keys left out of the file (a
// count of 0: none); its one descriptor is the file.
// The extension replies with a message of the same name holding a boolean:
// true once the page's bridge holds the value.
inline constexpr const char* kHeldAnswerMessage = "korvanest:held-answer";
inline constexpr const char* kHeldAnswerParameters = "(stttt)";

// A piece of a call's answer sent ahead of it: a JSON array of rows in
// an envelope as above. Its parameters: the document's token, the call's
// number and the text's size; its one descriptor is the file. The bridge
// keeps the rows for the call until its answer says how many it holds.
// The extension replies as for a held answer.
inline constexpr const char* kAnswerPieceMessage = "korvanest:answer-piece";
inline constexpr const char* kAnswerPieceParameters = "(stt)";

// The page has let go of something large: the extension runs a full
// garbage collection of the page's engine at once, so the memory of what it
// dropped goes back to the allocator now rather than whenever the engine's
// own heuristics would collect. No parameters; the reply holds a boolean:
// true when the collection ran.
inline constexpr const char* kCollectGarbageMessage = "korvanest:collect-garbage";

// The window passes this to the extension when the web process starts; an
// extension of another build does not match and stays idle, so the window
// keeps the reply road.
inline constexpr const char* kExtensionProtocol = "korvanest-held-answer-3";

// The folder beside the executable that holds the extension's library.
inline constexpr const char* kExtensionFolder = "web-extension";

// Answers from this size on take the held road; smaller ones the reply.
inline constexpr std::size_t kHeldAnswerMinBytes = std::size_t{1} << 20;

// The bridge's reply envelope that tells the page to take the held text.
inline constexpr const char* kHeldReply = R"({"held":true})";

}  // namespace korvanest::shell::gtk
