/*
 * Starts programs for the tests and gathers what they print and how they end. run_program sends
 * output and errors to two files in a ScratchDirectory and reads them after the child has ended,
 * while run_on_terminal reads a pseudo-terminal as the child writes. Both give the child an empty
 * standard input and report -1 for one that did not exit by itself.
 */
#include "tests/preview/child_program.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace preview_tests {

namespace {

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string here, whereas read_file throws.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment)
{
    // Files take output of any length without a reader, so the child cannot stall on a full pipe
    // while this function waits. The directory goes when the function returns, after both files
    // are in the result.
    ScratchDirectory capture;
    const std::string output_path = capture / "output";
    const std::string errors_path = capture / "errors";

    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        bool replaced = false;
        // The "=" belongs to the comparison: replacing FOO drops "FOO=1" but keeps "FOOBAR=1".
        for (const auto& [name, value] : environment)
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        if (!replaced)
            variables.push_back(text);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);

    // The pointers borrow from argv and variables, which must not change until the child is
    // started. Both lists end in a null pointer, as exec requires.
    std::vector<char*> argument_pointers;
    for (const std::string& argument : argv)
        argument_pointers.push_back(const_cast<char*>(argument.c_str()));
    argument_pointers.push_back(nullptr);
    std::vector<char*> variable_pointers;
    for (const std::string& variable : variables)
        variable_pointers.push_back(const_cast<char*>(variable.c_str()));
    variable_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv.at(0).c_str(), &actions, nullptr, argument_pointers.data(),
                                    variable_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));

    int wait_status = 0;
    // A signal handled in this process can interrupt the wait, which is then simply repeated.
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + argv[0]);
    ProgramResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.output = slurp(output_path);
    result.errors = slurp(errors_path);
    return result;
}

std::string run_on_terminal(const std::vector<std::string>& argv, int& status)
{
    // Built before the fork, so the child has nothing to allocate before it runs the program.
    std::vector<char*> argument_pointers;
    for (const std::string& argument : argv)
        argument_pointers.push_back(const_cast<char*>(argument.c_str()));
    argument_pointers.push_back(nullptr);

    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0)
        throw std::runtime_error(std::string("cannot open a terminal: ") + std::strerror(errno));
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        // forkpty puts all three standard streams on the terminal; only input is replaced, so
        // output and errors still see a terminal.
        dup2(nothing, STDIN_FILENO);
        execvp(argument_pointers[0], argument_pointers.data());
        // Reached only if execvp fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and the caller sees status 127 where run_program would throw.
        _exit(127);
    }
    // The terminal reads as ended (EIO) once the child and everything it started have closed it.
    std::string shown;
    char block[4096];
    // Reading comes before waiting, because a child that fills the terminal's buffer would block
    // and never end.
    for (;;) {
        const ssize_t got = read(terminal, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        shown.append(block, static_cast<size_t>(got));
    }
    close(terminal);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + argv[0]);
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return shown;
}

ScratchDirectory::ScratchDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "voltena-preview-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards. If it
    // fails, the constructor throws and the destructor does not run.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch directory");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    std::error_code ignored;
    // The error_code form reports failure without throwing, which a destructor must not do;
    // whatever cannot be removed stays behind.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // Throwing keeps a missing file distinct from an empty one, which returns no bytes.
    if (!file)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace preview_tests
