#include "cli/command.h"

#include <algorithm>
#include <iostream>

#include "base/strings.h"
#include "cli/internal.h"

namespace cli {

Command::Command(std::string use, std::string shortText, std::string longText) : impl_(std::make_unique<Impl>()) {
  impl_->use = std::move(use);
  impl_->shortText = std::move(shortText);
  impl_->longText = std::move(longText);
}

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->impl_->parent = this;
  impl_->children.push_back(std::move(child));
  return *impl_->children.back();
}

void Command::BoolFlag(bool* target, const std::string& name, char shorthand, const std::string& help, bool persistent) {
  AddFlag(*this, FlagKind::Bool, target, name, shorthand, help, persistent);
}

void Command::StringFlag(std::string* target, const std::string& name, char shorthand, const std::string& help,
                         bool persistent) {
  AddFlag(*this, FlagKind::String, target, name, shorthand, help, persistent);
}

void Command::FlagValues(const std::string& name, std::vector<std::string> values) {
  for (auto* list : {&impl_->local, &impl_->persistent}) {
    for (auto& f : *list) {
      if (f->name == name) f->values = values;
    }
  }
}

void Command::StringArrayFlag(std::vector<std::string>* target, const std::string& name, char shorthand,
                              const std::string& help, bool persistent) {
  AddFlag(*this, FlagKind::StringArray, target, name, shorthand, help, persistent);
}

void Command::IntFlag(int64_t* target, const std::string& name, char shorthand, const std::string& help,
                      bool persistent) {
  AddFlag(*this, FlagKind::Int, target, name, shorthand, help, persistent);
}

const std::string& Command::Use() const { return impl_->use; }

std::string Command::Name() const {
  const std::string& use = impl_->use;
  return use.substr(0, use.find(' '));
}

std::string Command::CommandPath() const {
  if (impl_->parent != nullptr) return impl_->parent->CommandPath() + " " + Name();
  return Name();
}

Command* Command::Parent() const { return impl_->parent; }

namespace {

const Streams& rootStreams(const Command& c) {
  const Command* r = &c;
  while (r->Parent() != nullptr) r = r->Parent();
  return r->impl().io;
}

}  // namespace

std::istream& Command::In() const {
  const Streams& s = rootStreams(*this);
  return s.in != nullptr ? *s.in : std::cin;
}

std::ostream& Command::Out() const {
  const Streams& s = rootStreams(*this);
  return s.out != nullptr ? *s.out : std::cout;
}

std::ostream& Command::Err() const {
  const Streams& s = rootStreams(*this);
  return s.err != nullptr ? *s.err : std::cerr;
}

Flag* AddFlag(Command& c, FlagKind kind, void* target, const std::string& name, char shorthand,
              const std::string& help, bool persistent) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->usage = help;
  f->kind = kind;
  f->target = target;
  switch (kind) {
    case FlagKind::Bool: f->defValue = *static_cast<bool*>(target) ? "true" : "false"; break;
    case FlagKind::Int: f->defValue = std::to_string(*static_cast<int64_t*>(target)); break;
    case FlagKind::String: f->defValue = *static_cast<std::string*>(target); break;
    case FlagKind::StringArray: {
      // Shown as "[a,b]", the way the default of such an option is usually written.
      std::string shown;
      for (const std::string& v : *static_cast<std::vector<std::string>*>(target)) shown += (shown.empty() ? "" : ",") + v;
      f->defValue = "[" + shown + "]";
      break;
    }
  }
  auto& list = persistent ? c.impl().persistent : c.impl().local;
  list.push_back(std::move(f));
  return list.back().get();
}

FlagSet LocalFlags(Command& c) {
  FlagSet fs;
  for (auto& f : c.impl().local) fs.Add(f.get());
  for (auto& f : c.impl().persistent) fs.Add(f.get());
  return fs;
}

FlagSet InheritedFlags(Command& c) {
  FlagSet local = LocalFlags(c);
  FlagSet fs;
  for (Command* p = c.Parent(); p != nullptr; p = p->Parent()) {
    for (auto& f : p->impl().persistent) {
      if (local.Lookup(f->name) == nullptr) fs.Add(f.get());
    }
  }
  return fs;
}

FlagSet FullFlags(Command& c) {
  FlagSet fs = LocalFlags(c);
  for (Command* p = c.Parent(); p != nullptr; p = p->Parent()) {
    for (auto& f : p->impl().persistent) fs.Add(f.get());
  }
  return fs;
}

Command& Root(Command& c) {
  Command* r = &c;
  while (r->Parent() != nullptr) r = r->Parent();
  return *r;
}

bool Runnable(const Command& c) { return static_cast<bool>(c.run); }

bool IsAvailable(const Command& c) {
  if (c.hidden || c.impl().isHelpCommand) return false;
  return Runnable(c) || HasAvailableSubCommands(c);
}

bool HasAvailableSubCommands(const Command& c) {
  for (auto& child : c.impl().children) {
    if (IsAvailable(*child)) return true;
  }
  return false;
}

Command* FindChild(Command& c, const std::string& word) {
  for (auto& child : c.impl().children) {
    if (child->Name() == word) return child.get();
    auto& al = child->impl().aliases;
    if (std::find(al.begin(), al.end(), word) != al.end()) return child.get();
  }
  return nullptr;
}

std::vector<Command*> SortedChildren(Command& c) {
  std::vector<Command*> v;
  for (auto& child : c.impl().children) v.push_back(child.get());
  std::stable_sort(v.begin(), v.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return v;
}

namespace {

constexpr size_t npos = std::string::npos;

// The index of the first word in `args` that may name a command: options and their
// values are skipped, "-" and "" never name one, and nothing after "--" does. An
// option this command does not know is taken to carry a value, as most options do.
size_t nextCommandWord(const FlagSet& fs, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return npos;
    if (s.size() >= 2 && s[0] == '-') {
      if (s[1] == '-') {
        if (s.find('=') != npos) continue;
        const Flag* f = fs.Lookup(s.substr(2));
        if (f == nullptr || f->noOptDefVal().empty()) ++i;
        continue;
      }
      for (size_t k = 1; k < s.size(); ++k) {
        const Flag* f = fs.ShorthandLookup(s[k]);
        bool last = k + 1 == s.size();
        if (f != nullptr && !f->noOptDefVal().empty()) {
          if (!last && s[k + 1] == '=') break;  // -y=false
          continue;
        }
        if (last) ++i;  // "-c 5": the value is the next word
        break;          // "-c5": the value is the rest of this word
      }
      continue;
    }
    if (s.empty() || s[0] == '-') continue;
    return i;
  }
  return npos;
}

// Edit distance between two words, ignoring ASCII case.
size_t editDistance(const std::string& a0, const std::string& b0) {
  std::string a = base::ToLowerASCII(a0), b = base::ToLowerASCII(b0);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string suggestionsFor(Command& c, const std::string& typed) {
  std::string out;
  for (auto& child : c.impl().children) {
    if (!IsAvailable(*child)) continue;
    std::string name = child->Name();
    if (editDistance(typed, name) <= 2 || base::HasPrefix(base::ToLowerASCII(name), base::ToLowerASCII(typed))) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

}  // namespace

base::Result<Located> Locate(Command& root, const std::vector<std::string>& args) {
  Located loc{&root, args};
  for (;;) {
    size_t i = nextCommandWord(FullFlags(*loc.cmd), loc.rest);
    if (i == npos) break;
    Command* child = FindChild(*loc.cmd, loc.rest[i]);
    if (child == nullptr) break;
    child->impl().calledAs = loc.rest[i];
    loc.rest.erase(loc.rest.begin() + static_cast<std::ptrdiff_t>(i));
    loc.cmd = child;
  }
  if (loc.cmd->Parent() == nullptr && !loc.cmd->impl().children.empty()) {
    size_t i = nextCommandWord(FullFlags(*loc.cmd), loc.rest);
    if (i != npos) {
      const std::string& word = loc.rest[i];
      return base::Error(base::Sprintf("unknown command %s for %s%s", base::Quote(word).c_str(),
                                       base::Quote(loc.cmd->CommandPath()).c_str(),
                                       suggestionsFor(*loc.cmd, word).c_str()));
    }
  }
  return loc;
}

namespace {

base::Result<void> checkArgs(const Command& c, const std::vector<std::string>& args) {
  if (c.Parent() == nullptr) return base::Ok();  // unknown words were reported when locating
  switch (c.args) {
    case ArgRule::None:
      if (!args.empty()) {
        return base::Error(base::Sprintf("unknown command %s for %s", base::Quote(args[0]).c_str(),
                                         base::Quote(c.CommandPath()).c_str()));
      }
      break;
    case ArgRule::ExactlyOne:
      if (args.size() != 1) return base::Error(base::Sprintf("accepts %d arg(s), received %zu", 1, args.size()));
      break;
    case ArgRule::AtLeastOne:
      if (args.empty()) {
        return base::Error(base::Sprintf("requires at least %d arg(s), only received %zu", 1, args.size()));
      }
      break;
    case ArgRule::Any:
      break;
  }
  return base::Ok();
}

bool boolFlag(const FlagSet& fs, const char* name) {
  const Flag* f = fs.Lookup(name);
  return f != nullptr && f->kind == FlagKind::Bool && *static_cast<bool*>(f->target);
}

// Parses the options, then help, version, the start-up hooks, the argument rule and
// the steps, in that order.
base::Result<void> execute(Command& c, const std::vector<std::string>& rest, const RunOptions& opts) {
  std::vector<std::string> args = rest;
  if (!c.impl().disableFlagParsing) {
    FlagSet fs = FullFlags(c);
    TRY(fs.Parse(rest));
    args = fs.Args();
    if (boolFlag(fs, "help")) {
      c.Out() << HelpText(c);
      return base::Ok();
    }
    if (c.Parent() == nullptr && !opts.version.empty() && boolFlag(fs, "version")) {
      c.Out() << c.Name() << " version " << opts.version << "\n";
      return base::Ok();
    }
  }
  if (!Runnable(c)) {
    c.Out() << HelpText(c);
    return base::Ok();
  }
  for (const auto& hook : opts.startupHooks) hook();
  TRY(checkArgs(c, args));
  for (Command* p = &c; p != nullptr; p = p->Parent()) {
    if (p->persistentPreRun) {
      TRY(p->persistentPreRun(c, args));
      break;
    }
  }
  if (c.preRun) TRY(c.preRun(c, args));
  TRY(c.run(c, args));
  return base::Ok();
}

// Every command gets --help/-h; the root gets --version/-v when it has a version. A
// short form already taken by a command's own option stays with that option.
void addDefaultFlags(Command& c, bool isRoot, bool withVersion) {
  auto& impl = c.impl();
  FlagSet fs = FullFlags(c);
  if (fs.Lookup("help") == nullptr) {
    AddFlag(c, FlagKind::Bool, &impl.helpValue, "help", fs.ShorthandLookup('h') ? 0 : 'h', "help for " + c.Name(),
            false);
  }
  if (isRoot && withVersion && fs.Lookup("version") == nullptr) {
    AddFlag(c, FlagKind::Bool, &impl.versionValue, "version", fs.ShorthandLookup('v') ? 0 : 'v',
            "version for " + c.Name(), false);
  }
  for (auto& child : impl.children) addDefaultFlags(*child, false, false);
}

}  // namespace

int Run(Command& root, const std::vector<std::string>& args, Streams io, const RunOptions& opts) {
  root.impl().io = io;
  AddHelpCommand(root);
  AddCompletionCommands(root);
  AddManPageCommand(root, opts.version);
  addDefaultFlags(root, true, !opts.version.empty());

  auto loc = Locate(root, args);
  if (!loc) {
    root.Err() << "Error: " << base::PrintableLines(loc.error().text()) << "\n";
    root.Err() << "Run '" << root.CommandPath() << " --help' for usage.\n";
    return 1;
  }
  auto r = execute(*loc->cmd, loc->rest, opts);
  root.Out().flush();
  if (!r) {
    root.Err() << "Error: " << base::PrintableLines(r.error().text()) << "\n";
    if (const auto* st = r.error().As<ExitStatus>()) return st->code;
    return 1;
  }
  return 0;
}

}  // namespace cli
