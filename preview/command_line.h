#pragma once

#include <span>
#include <string>

#include "preview/preview_picture.h"

namespace preview {

inline constexpr char USAGE[] = "usage: voltena-preview [--as-received] STREAM [PNG]\n";
// What --help prints: the usage line, then what each part of it means.
inline constexpr char HELP[] =
    "usage: voltena-preview [--as-received] STREAM [PNG]\n"
    "Checks a printer stream written by voltena against the printer's command language and\n"
    "draws the picture it carries as a PNG file.\n"
    "\n"
    "  STREAM         the bytes the printer received (the file VOLTENA_PRINTER names)\n"
    "  PNG            the picture to write; without it, STREAM's name with .png added,\n"
    "                 and a file of that name that exists already is left alone;\n"
    "                 each page of a capture of several has its number added: PNG-1.png\n"
    "  --as-received  draw the rows in the order the printer received them\n"
    "  --help         show this text and end\n"
    "  --             end the options: every argument after it is a name\n"
    "\n"
    "Exit status: 0 the picture was written; 1 refused, nothing written; 2 the stream was\n"
    "cut off (or a later page damaged), what came before drawn. More in voltena-preview(1).\n";

struct PreviewRequest {
    std::string stream_path;
    std::string png_path;  // the stream's name with .png added when not given
    bool png_named = false;
    Orientation orientation = Orientation::AS_PICTURED;
};

struct CommandLine {
    bool understood = false;
    bool help_asked = false;  // --help: nothing else is done
    std::string complaint;  // when not understood: what was wrong, without the usage line
    PreviewRequest request;
};

// The arguments after the program's name. --as-received and --help may stand anywhere before
// "--"; after "--" every argument is a name, even one that begins with "-".
CommandLine read_command_line(std::span<const char* const> arguments);

// The stream's file name with .png added, extension and all: picture.prn's picture is
// picture.prn.png, never the picture.png it may have been printed from.
std::string default_png_path(const std::string& stream_path);

// The picture of one page of a capture that holds several: the picture's name with the page's
// number (from 1) put before its .png, or added with .png: picture.prn-2.png, out-2.png.
std::string page_picture_path(const std::string& png_path, size_t page);

}  // namespace preview
