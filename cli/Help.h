// Usage and help texts of the vireo tool, all made from the command table
// (cli/Cli.h): `vireo help`, `vireo help COMMAND`, `vireo COMMAND --help`.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace vireo::cli {

// The general usage: the common options and one line per command.
void PrintUsage(std::ostream& os);

// Help about the command or command group that `words` name ("totp",
// "totp add"). Prints on `os` (standard output by default) and returns 0;
// an unknown name prints the general usage on standard error and returns 2.
int PrintHelp(Context& ctx, const std::vector<std::string>& words);
int PrintHelp(Context& ctx, const std::vector<std::string>& words, std::ostream& os);

// True for the first word of sub-commands ("fido", "totp").
bool IsCommandGroup(const std::string& word);

// The first words of every command, in the table's order, each once.
std::vector<std::string> TopLevelWords();

// The sub-commands of a group ("set-pin", "reset" for "fido").
std::vector<std::string> SubCommands(const std::string& group);

}  // namespace vireo::cli
