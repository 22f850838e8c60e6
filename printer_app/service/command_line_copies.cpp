/*
 * Rewrites the command line in one pass, then builds the null-ended pointer array that argv()
 * hands on. Values of other options are copied along with their option, so a value that reads "-n"
 * is never taken for a copy count. The pointers lead into the object's own strings, so it must
 * outlive their use.
 */
#include "printer_app/service/command_line_copies.h"

#include <cstdio>
#include <cstring>

#include "printer_app/documents/job_copies.h"

namespace printer_app {

namespace {

bool is_copy_count(const char* value)
{
    int count = 0;
    for (const char* digit = value; *digit != '\0'; ++digit) {
        // Testing count before it is multiplied keeps a long run of digits from overflowing the
        // int.
        if (*digit < '0' || *digit > '9' || count > MOST_COPIES)
            return false;
        count = count * 10 + (*digit - '0');
    }
    return value[0] != '\0' && count >= 1 && count <= MOST_COPIES;
}

}  // namespace

bool main_loop_option_takes_a_value(char option)
{
    // strchr also matches the terminating null, so option must not be '\0'; read() checks that
    // first.
    return std::strchr("dhjmnotuv", option) != nullptr;
}

bool CommandLineCopies::read(int argc, char** argv)
{
    const char* const slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const char* const name = slash != nullptr ? slash + 1 : argc > 0 ? argv[0] : "voltena-printer-app";
    arguments_.clear();
    for (int i = 0; i < argc; ++i) {
        const char* const argument = argv[i];
        const bool option = i > 0 && argument[0] == '-' && argument[1] != '\0' && argument[1] != '-';
        if (option && std::strcmp(argument, "-n") == 0 && i + 1 < argc) {
            if (!is_copy_count(argv[i + 1])) {
                std::fprintf(stderr, "%s: Bad copy count '%s' after '-n': a whole number from 1 to %d.\n", name,
                             argv[i + 1], MOST_COPIES);
                return false;
            }
            arguments_.push_back("-o");
            arguments_.push_back(std::string("copies=") + argv[++i]);
            continue;
        }
        arguments_.push_back(argument);
        // The main loop reads a value after each letter of an option whose first letter takes
        // one, and the file after "--": those stand as they are.
        if (option && main_loop_option_takes_a_value(argument[1])) {
            // One value for each letter: "-dh" has length 3, so two arguments follow it unchanged.
            for (size_t value = std::strlen(argument) - 1; value > 0 && i + 1 < argc; --value)
                arguments_.push_back(argv[++i]);
        } else if (i > 0 && std::strcmp(argument, "--") == 0 && i + 1 < argc) {
            arguments_.push_back(argv[++i]);
        }
    }
    pointers_.clear();
    // Pointers are taken only once arguments_ is complete, since its growth can move the strings.
    for (std::string& argument : arguments_)
        pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
    return true;
}

}  // namespace printer_app
