#!/usr/bin/env python3
"""Makes ostrelio's manual page and bash completion from its own --help.

Runs `ostrelio --help` and `ostrelio <command> --help` for every command the
first lists, so that both files follow the tool's options as they change:
help2man writes the page, with a COMMANDS section made here; the completion
knows every command, its options and which options take a value.
"""
import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile

# A help line: two spaces, the option or command, then its text after two or
# more spaces, or alone with the text on the lines below.
ENTRY = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
CONTINUATION = re.compile(r"^\s{4,}(\S.*)$")
SECTION = re.compile(r"^(\w[\w ]*):$")


def tool_env(tool):
    """Runs the tool as `ostrelio`, as the usage lines should read."""
    env = dict(os.environ)
    env.pop("TMPDIR", None)  # the same page whoever builds it
    env["PATH"] = os.path.dirname(os.path.abspath(tool)) + os.pathsep + env.get("PATH", "")
    return env


def run_help(tool, *args):
    return subprocess.run(["ostrelio", *args, "--help"], env=tool_env(tool), check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout


def parse(text):
    """Returns (summary, usage, {section: [(flags, description)]})."""
    lines = text.splitlines()
    summary = lines[0].strip() if lines else ""
    usage = next((l[len("Usage: "):] for l in lines if l.startswith("Usage: ")), "")
    sections, current = {}, None
    for line in lines:
        header = SECTION.match(line)
        if header:
            current = sections.setdefault(header.group(1), [])
            continue
        if current is None or not line.strip():
            continue
        more = CONTINUATION.match(line)
        if more and current and not ENTRY.match(line):
            flags, description = current[-1]
            current[-1] = (flags, (description + " " + more.group(1)).strip())
            continue
        entry = ENTRY.match(line)
        if entry:
            current.append((entry.group(1).strip(), (entry.group(2) or "").strip()))
    return summary, usage, sections


def option_names(flags):
    """'-h,--help' -> (['-h', '--help'], False); '--to TEXT REQUIRED' -> (['--to'], True)."""
    names, _, rest = flags.partition(" ")
    return names.split(","), bool(rest.strip())


def read_tool(tool):
    """Returns the tool's one-line summary, its top-level sections and its commands' parses."""
    summary, _, top = parse(run_help(tool))
    commands = {}
    for name, _ in top.get("Subcommands", []):
        commands[name] = parse(run_help(tool, name))
    return summary.split(": ", 1)[-1], top, commands


def roff(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def man_include(commands):
    out = ["[COMMANDS]"]
    for name, (summary, usage, sections) in commands.items():
        out += [".SS " + roff(name), roff(summary), ".PP", ".B ostrelio " + roff(usage.split(" ", 1)[1])]
        for heading in ("Positionals", "Options"):
            for flags, description in sections.get(heading, []):
                if flags.startswith("-h,"):
                    continue
                out += [".TP", ".B " + roff(flags), roff(description)]
        examples = sections.get("Examples", [])
        if examples:
            out += [".PP", "Examples:"]
        for line, comment in examples:
            out += [".TP", ".B " + roff(line), roff(comment.lstrip("# "))]
    return "\n".join(out) + "\n"


def completion(top, commands):
    def words(entries, with_value):
        result = []
        for flags, _ in entries:
            names, takes_value = option_names(flags)
            if takes_value == with_value or with_value is None:
                result += names
        return " ".join(result)

    top_options = top.get("Options", [])
    cases = []
    # An option that takes one of a few words ("--transport TEXT:{fifo,unix,tcp}")
    # completes to those words.
    choices = []
    for name, (_, _, sections) in commands.items():
        options = sections.get("Options", [])
        cases.append(f"    {name}) opts='{words(options, None)}' valued='{words(options, True)}' ;;")
        for flags, _ in options:
            listed = re.search(r":\{([^}]*)\}", flags)
            if listed:
                for option in option_names(flags)[0]:
                    values = " ".join(listed.group(1).split(","))
                    choices.append(f'    "{name} {option}") COMPREPLY=($(compgen -W \'{values}\' -- "$cur")); return ;;')
    choice_cases = chr(10).join(choices)
    return f"""# bash completion for ostrelio, made from its --help.
_ostrelio() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  local top_opts='{words(top_options, None)}' top_valued=' {words(top_options, True)} '
  local command='' i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      -*) [[ $top_valued == *" ${{COMP_WORDS[i]}} "* ]] && ((i++)) ;;
      *) command=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  COMPREPLY=()
  if [[ -z $command ]]; then
    # A value of a global option completes as a file name (the default).
    [[ $top_valued == *" $prev "* ]] && return
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$top_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W '{" ".join(commands)}' -- "$cur"))
    fi
    return
  fi
  local opts='' valued=''
  case $command in
{chr(10).join(cases)}
    *) return ;;
  esac
  case "$command $prev" in
{choice_cases}
  esac
  [[ " $valued " == *" $prev "* ]] && return
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}}
complete -o bashdefault -o default -F _ostrelio ostrelio
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the built ostrelio")
    parser.add_argument("--help2man", default="help2man")
    parser.add_argument("--include", action="append", default=[], help="more help2man sections")
    parser.add_argument("--man", required=True, help="the page to write, gzipped")
    parser.add_argument("--completion", required=True, help="the bash completion to write")
    args = parser.parse_args()

    summary, top, commands = read_tool(args.tool)
    if not commands:
        sys.exit(f"{args.tool} --help lists no commands")
    with tempfile.TemporaryDirectory() as work:
        generated = os.path.join(work, "commands.h2m")
        with open(generated, "w") as f:
            f.write(man_include(commands))
        page = os.path.join(work, "ostrelio.1")
        subprocess.run([args.help2man, "--no-info", "--section=1", "--name=" + summary,
                        "--include=" + generated, *("--include=" + i for i in args.include),
                        "--output=" + page, "ostrelio"], env=tool_env(args.tool), check=True)
        with open(page, "rb") as src, open(args.man, "wb") as dst:
            # mtime 0 and no name: the same help makes the same file.
            with gzip.GzipFile(filename="", mode="wb", fileobj=dst, mtime=0, compresslevel=9) as z:
                z.write(src.read())
    with open(args.completion, "w") as f:
        f.write(completion(top, commands))


if __name__ == "__main__":
    main()
