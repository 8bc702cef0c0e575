#pragma once
// The CLI11 classes the tool's headers name. CLI11's header defines its validators as objects in
// every file that includes it (several seconds of compiling each), so only the files that build
// the command line include it.

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI
