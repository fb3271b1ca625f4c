// vireo completion bash|zsh|fish: a completion script made from the command
// table. Each script holds the table as a few lookup functions (the
// sub-commands of a group, the options of a command, what an option's value
// and each operand is) and one small walker over the words typed so far:
// fixed values ("on|off") complete as words, FILE as file names, PATH as the
// device paths that `vireo list` prints, COMMAND as the commands.
#include <sstream>

#include "cli/Cli.h"
#include "cli/Help.h"

namespace vireo::cli {
namespace {

// The separator goes in only once there is text before it, so the result neither begins nor ends
// with one, and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& words, const char* separator = " ") {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

// A null command yields the common options alone. The scripts use that as their fallback while no
// known command has been typed.
std::vector<std::string> OptionNames(const Command* command) {
  std::vector<std::string> names;
  if (command != nullptr) {
    for (const CommandOption& option : command->options) names.push_back(option.name);
  }
  for (const CommandOption& option : CommonOptions()) names.push_back(option.name);
  return names;
}

// ---- the table as POSIX-style case functions (bash and zsh read them alike)

std::string ShellTable() {
  // Writes one lookup function per question the walker asks. Each answers on standard output, and
  // those that can have no answer fail with status 1, which the walker tests. Names and values are
  // placed between single quotes as they are, so none may contain a single quote.
  std::ostringstream s;
  s << "_vireo_commands() {\n  echo '" << Join(TopLevelWords()) << "'\n}\n\n";
  s << "_vireo_subcommands() {\n  case \"$1\" in\n";
  for (const std::string& word : TopLevelWords()) {
    // Only groups get an entry. The failing default is how the walker tells a group such as totp,
    // whose next word may be a sub-command, from a plain command such as log.
    if (IsCommandGroup(word)) s << "    '" << word << "') echo '" << Join(SubCommands(word)) << "' ;;\n";
  }
  s << "    *) return 1 ;;\n  esac\n}\n\n";
  s << "_vireo_options() {\n  case \"$1\" in\n";
  // The key is the full command name, for example 'totp add'; the quotes keep its space inside a
  // single pattern.
  for (const auto& [name, command] : Commands()) s << "    '" << name << "') echo '" << Join(OptionNames(&command)) << "' ;;\n";
  s << "    *) echo '" << Join(OptionNames(nullptr)) << "' ;;\n  esac\n}\n\n";
  s << "# What follows option $2 of command $1; fails for a flag.\n";
  s << "_vireo_value() {\n  case \"$1 $2\" in\n";
  // The leading * matches any command, also the empty one, so these options work before a command
  // has been typed. They stand first and case takes the first match, so a common option wins over
  // a command's own option of the same name.
  for (const CommandOption& option : CommonOptions()) {
    if (!option.value.empty()) s << "    *' " << option.name << "') echo '" << option.value << "' ;;\n";
  }
  for (const auto& [name, command] : Commands()) {
    for (const CommandOption& option : command.options) {
      // An option without a value text is a flag. It gets no entry and falls through to the
      // failing default, so the walker does not take the next word as its value.
      if (!option.value.empty()) s << "    '" << name << ' ' << option.name << "') echo '" << option.value << "' ;;\n";
    }
  }
  s << "    *) return 1 ;;\n  esac\n}\n\n";
  s << "# Operand $2 (from 0) of command $1.\n";
  s << "_vireo_operand() {\n  case \"$1 $2\" in\n";
  for (const auto& [name, command] : Commands()) {
    // Operands are numbered from 0, as the walker counts them. One past the last has no entry, and
    // nothing is offered for it.
    for (size_t i = 0; i < command.operands.size(); ++i) {
      s << "    '" << name << ' ' << i << "') echo '" << command.operands[i].name << "' ;;\n";
    }
  }
  s << "    *) return 1 ;;\n  esac\n}\n\n";
  return s.str();
}

// The walker, the same for bash and zsh: sets `_vireo_command`,
// `_vireo_operands` and `_vireo_expect` (an option waiting for its value)
// from the words before the cursor, given as arguments.
constexpr const char* kShellWalk = R"SH(_vireo_walk() {
  _vireo_command='' _vireo_operands=0 _vireo_expect=''
  local word subs
  for word in "$@"; do
    if [ -n "$_vireo_expect" ]; then
      _vireo_expect=''
    elif [ "${word#-}" != "$word" ]; then
      if _vireo_value "$_vireo_command" "$word" >/dev/null; then _vireo_expect=$word; fi
    elif [ -z "$_vireo_command" ]; then
      _vireo_command=$word
    elif [ "$_vireo_operands" -eq 0 ] && subs=$(_vireo_subcommands "$_vireo_command") &&
         case " $subs " in *" $word "*) true ;; *) false ;; esac; then
      _vireo_command="$_vireo_command $word"
    else
      _vireo_operands=$((_vireo_operands + 1))
    fi
  done
}

# What may stand at the cursor: "words LIST", "files", "devices" or nothing.
_vireo_candidates() {
  local current=$1 kind subs
  shift
  _vireo_walk "$@"
  if [ -n "$_vireo_expect" ]; then
    kind=$(_vireo_value "$_vireo_command" "$_vireo_expect")
  elif [ "${current#-}" != "$current" ]; then
    echo "words $(_vireo_options "$_vireo_command")"
    return
  elif [ -z "$_vireo_command" ]; then
    echo "words $(_vireo_commands)"
    return
  elif subs=$(_vireo_subcommands "$_vireo_command"); then
    echo "words $subs"
    return
  else
    kind=$(_vireo_operand "$_vireo_command" "$_vireo_operands") || return 0
  fi
  case "$kind" in
    *'|'*) echo "words $(echo "$kind" | tr '|' ' ')" ;;
    FILE) echo files ;;
    PATH) echo devices ;;
    COMMAND) echo "words $(_vireo_commands)" ;;
  esac
}

# The device paths of `vireo list` (the column after the ids; paths of
# readers hold spaces).
_vireo_devices() {
  "$1" list 2>/dev/null | sed -n '2,$s/^.\{25\}//p'
}

)SH";

std::string BashScript() {
  std::ostringstream s;
  s << "# bash completion for vireo " << VIREO_VERSION << " (made by `vireo completion bash`)\n\n";
  // The lookup functions and the walker are the same text in both shells; only the part after
  // them, which hands over the words and the results, differs.
  s << ShellTable() << kShellWalk;
  // The slice leaves out the program name and the word at the cursor. For "vireo totp add --period
  // 3" COMP_CWORD is 4, so three words are walked: totp and add join into the command, and
  // --period is left waiting for its value. If the table holds "30|60" for it, the candidates are
  // 30 and 60, and compgen keeps 30.
  s << R"SH(_vireo() {
  local current=${COMP_WORDS[COMP_CWORD]} what
  COMPREPLY=()
  what=$(_vireo_candidates "$current" "${COMP_WORDS[@]:1:COMP_CWORD-1}")
  case "$what" in
    words\ *) mapfile -t COMPREPLY < <(compgen -W "${what#words }" -- "$current") ;;
    files) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
    devices)
      # Matched by hand: compgen -W would take the backslashes of reader
      # and virtual key paths as quoting.
      compopt -o filenames 2>/dev/null
      local path
      while IFS= read -r path; do
        [[ $path == "$current"* ]] && COMPREPLY+=("$path")
      done < <(_vireo_devices "${COMP_WORDS[0]}") ;;
  esac
}
complete -F _vireo vireo
)SH";
  return s.str();
}

std::string ZshScript() {
  std::ostringstream s;
  // The #compdef line has to come first: zsh's completion system looks for it there when the
  // script is installed as a file.
  s << "#compdef vireo\n# zsh completion for vireo " << VIREO_VERSION << " (made by `vireo completion zsh`)\n\n";
  s << ShellTable() << kShellWalk;
  // In zsh the words count from 1, so the slice starts at 2 to skip the program name. zsh does not
  // split a variable at spaces by itself, hence the = flag. The ending serves two uses: loaded on
  // demand, the file runs as the body of _vireo and completes at once; sourced, it only registers
  // the function.
  s << R"SH(_vireo() {
  local what
  what=$(_vireo_candidates "${words[CURRENT]}" "${(@)words[2,CURRENT-1]}")
  case "$what" in
    words\ *) compadd -- ${=${what#words }} ;;
    files) _files ;;
    devices) local -a paths; paths=("${(@f)$(_vireo_devices "${words[1]}")}"); compadd -a paths ;;
  esac
}

if [ "${funcstack[1]}" = _vireo ]; then
  _vireo "$@"
else
  compdef _vireo vireo
fi
)SH";
  return s.str();
}

// Keeps characters such as * and | from being read by fish. Nothing is escaped, so the text must
// hold no single quote.
std::string FishQuote(const std::string& text) { return "'" + text + "'"; }

// fish cannot read the POSIX functions, so the table and the walker are written again in its own
// syntax. A change to the rules in kShellWalk has to be made here as well.
std::string FishScript() {
  std::ostringstream s;
  s << "# fish completion for vireo " << VIREO_VERSION << " (made by `vireo completion fish`)\n\n";
  s << "function __vireo_subcommands\n    switch $argv[1]\n";
  for (const std::string& word : TopLevelWords()) {
    // Printed as one line, which the walker splits at spaces. The options are printed one per line
    // instead, because they go to fish directly and it takes each line as a candidate.
    if (IsCommandGroup(word)) s << "        case " << FishQuote(word) << "\n            echo " << Join(SubCommands(word)) << '\n';
  }
  s << "        case '*'\n            return 1\n    end\nend\n\n";
  s << "function __vireo_options\n    switch $argv[1]\n";
  for (const auto& [name, command] : Commands()) {
    s << "        case " << FishQuote(name) << "\n            printf '%s\\n' " << Join(OptionNames(&command)) << '\n';
  }
  s << "        case '*'\n            printf '%s\\n' " << Join(OptionNames(nullptr)) << "\n    end\nend\n\n";
  s << "function __vireo_value\n    switch \"$argv[1] $argv[2]\"\n";
  for (const CommandOption& option : CommonOptions()) {
    // As in the shell table, the * stands for any command or none, and these cases come before
    // those of the single commands.
    if (!option.value.empty()) s << "        case '* " << option.name << "'\n            echo " << FishQuote(option.value) << '\n';
  }
  for (const auto& [name, command] : Commands()) {
    for (const CommandOption& option : command.options) {
      // Flags get no case, so __vireo_value fails for them and the walker expects no value.
      if (option.value.empty()) continue;
      s << "        case " << FishQuote(name + ' ' + option.name) << "\n            echo " << FishQuote(option.value) << '\n';
    }
  }
  s << "        case '*'\n            return 1\n    end\nend\n\n";
  s << "function __vireo_operand\n    switch \"$argv[1] $argv[2]\"\n";
  for (const auto& [name, command] : Commands()) {
    for (size_t i = 0; i < command.operands.size(); ++i) {
      s << "        case " << FishQuote(name + ' ' + std::to_string(i)) << "\n            echo "
        << FishQuote(command.operands[i].name) << '\n';
    }
  }
  s << "        case '*'\n            return 1\n    end\nend\n\n";
  s << "function __vireo_commands\n    printf '%s\\n' " << Join(TopLevelWords()) << "\nend\n\n";
  // The program word is saved before it is erased from the list, because the device lookup runs
  // it. In "vireo totp delete bob " the command becomes "totp delete" and one operand is counted.
  // Cutting from character 26 drops the same 25 columns as the sed call of the other shells, so
  // both depend on the layout of `vireo list`. The -f of complete turns file names off; they come
  // back only for FILE.
  s << R"SH(function __vireo_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    set -l command ''
    set -l operands 0
    set -l expect ''
    for word in $words
        if test -n "$expect"
            set expect ''
        else if string match -q -- '-*' $word
            if __vireo_value "$command" $word >/dev/null
                set expect $word
            end
        else if test -z "$command"
            set command $word
        else if test $operands -eq 0; and contains -- $word (string split ' ' -- (__vireo_subcommands $command))
            set command "$command $word"
        else
            set operands (math $operands + 1)
        end
    end
    set -l kind ''
    if test -n "$expect"
        set kind (__vireo_value "$command" $expect)
    else if string match -q -- '-*' $current
        __vireo_options "$command"
        return
    else if test -z "$command"
        __vireo_commands
        return
    else if set -l subs (__vireo_subcommands $command)
        string split ' ' -- $subs
        return
    else
        set kind (__vireo_operand "$command" $operands); or return
    end
    switch $kind
        case '*|*'
            string split '|' -- $kind
        case FILE
            __fish_complete_path $current
        case PATH
            $program list 2>/dev/null | string sub -s 26 | tail -n +2
        case COMMAND
            __vireo_commands
    end
end

complete -c vireo -f -a '(__vireo_complete)'
)SH";
  return s.str();
}

// Only the script goes to the output, so it can be sourced straight from the command. The shell's
// name must match exactly.
int RunCompletion(Context& ctx) {
  if (ctx.args.size() != 1) return ReportUsage(ctx, "usage: vireo completion bash|zsh|fish");
  const std::string& shell = ctx.args[0];
  if (shell == "bash") {
    ctx.out << BashScript();
  } else if (shell == "zsh") {
    ctx.out << ZshScript();
  } else if (shell == "fish") {
    ctx.out << FishScript();
  } else {
    return ReportUsage(ctx, "completion knows bash, zsh and fish, not '" + shell + "'");
  }
  return kExitOk;
}

// The script is built from the command table alone, so this command opens no key.
const CommandRegistrar kCompletion{
    "completion", "bash|zsh|fish", RunCompletion,
    {.summary = "print a shell completion script made from this command table",
     .items = {{"bash|zsh|fish", "the shell; e.g. source <(vireo completion bash)"}},
     .json = {}},
    /*startsLibrary=*/false};

}  // namespace
}  // namespace vireo::cli
