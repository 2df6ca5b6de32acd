// Writes a neural network with random parameters in the network file form.
//
//   make-nnet [--binary] [--plain-tokens] [--seed=N] --input-dim=D
//             OUT-FILE LAYER...
//   make-nnet [--binary] [--plain-tokens] [--seed=N] --input-dim=D
//             --all-kinds OUT-FILE
//
// LAYER is one of affine:N, cmvn, normalize, postmap:N, relu, softmax,
// splice:C1,C2,...[/K]; --all-kinds draws a small network of all seven kinds
// with two splicing layers instead.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/nnet-generator.h"
#include "tools/tool-support.h"

namespace {

// Matches only the "--NAME=VALUE" form and leaves value untouched on a miss; for "--seed=7" the
// head is "--seed=", so value becomes "7", while "--seed 7" or "--seedx" do not match and fall to
// the unknown-option branch.
bool TakeValue(const std::string& arg, const std::string& name,
               std::string* value) {
  const std::string head = "--" + name + "=";
  if (arg.compare(0, head.size(), head) != 0) return false;
  *value = arg.substr(head.size());
  return true;
}

const char kTool[] = "make-nnet";
const char kUsage[] =
    "usage: make-nnet [--binary] [--plain-tokens] [--seed=N] "
    "--input-dim=D [--all-kinds] OUT-FILE [LAYER...]\n"
    "Writes a network with random parameters. LAYER: affine:N cmvn "
    "normalize\npostmap:N relu softmax splice:C1,C2,...[/K]; --all-kinds "
    "draws a small\nnetwork of all seven kinds instead.\n";

int UsageError(const std::string& problem) {
  return korvale::ReportUsageError(kTool, kUsage, problem);
}

}  // namespace

// Arguments are handled left to right, so a later --seed or --input-dim overrides an earlier one,
// and --help prints the usage only if no earlier argument was refused.
int main(int argc, char** argv) {
  bool binary = false;
  bool plain_tokens = false;
  bool all_kinds = false;
  uint32_t seed = 1;
  // Zero marks --input-dim as not given, since a given value below 1 is refused at once.
  int32_t input_dim = 0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--binary") {
      binary = true;
    } else if (arg == "--plain-tokens") {
      plain_tokens = true;
    } else if (arg == "--all-kinds") {
      all_kinds = true;
    } else if (TakeValue(arg, "seed", &value)) {
      if (!korvale::ParseNumber(value, &seed)) {
        return UsageError("--seed \"" + value + "\" is not a number");
      }
    } else if (TakeValue(arg, "input-dim", &value)) {
      if (!korvale::ParseNumber(value, &input_dim) || input_dim < 1) {
        return UsageError("--input-dim \"" + value +
                          "\" is not a positive number");
      }
    } else if (arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg);
    } else {
      // The first positional argument is OUT-FILE and every later one is a LAYER, stacked in the
      // order given.
      positional.push_back(arg);
    }
  }
  if (input_dim < 1) return UsageError("--input-dim is needed");
  if (positional.empty()) return UsageError("OUT-FILE is needed");
  if (all_kinds && positional.size() != 1) {
    return UsageError("--all-kinds takes no LAYER");
  }
  if (!all_kinds && positional.size() < 2) {
    return UsageError("a LAYER is needed");
  }
  // A non-empty string is the reason OUT-FILE cannot be written; it is checked before any
  // parameter is drawn.
  const std::string refused = korvale::RefusedOut(positional[0]);
  if (!refused.empty()) return UsageError(refused);
  const korvale::RemoveTempOnSignal cleanup(positional[0]);
  // A bad LAYER makes Add throw std::invalid_argument and a failed write raises an error; both
  // reach the handler below, so they are reported as failures rather than usage errors.
  try {
    korvale::GeneratedNnet nnet;
    if (all_kinds) {
      nnet = korvale::RandomNnetAllKinds(seed, input_dim);
    } else {
      korvale::NnetGenerator generator(seed, input_dim);
      // Each layer takes the output dimension of the one before it, so "affine:8 softmax" with
      // --input-dim=20 gives a 20-to-8 affine layer followed by an 8-wide softmax.
      for (size_t i = 1; i < positional.size(); ++i) {
        generator.Add(positional[i]);
      }
      nnet = generator.Result();
    }
    nnet.WriteFile(positional[0], binary, plain_tokens);
  } catch (const std::exception& e) {
    return korvale::ReportFailure(kTool, e, "no network written");
  }
  return 0;
}
