#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace preview {

// A page of a printer stream as the preview draws it, made small: at most LONGEST_SIDE dots on
// its longer side (never larger than the page), 3 bytes a dot, red, green, blue, top line first
// and upright as pictured.
struct PageThumbnail {
    static constexpr uint32_t LONGEST_SIDE = 160;

    size_t number = 0;  // 1 for the stream's first page
    size_t rows = 0;    // the page's rows that were drawn
    bool whole = false; // its closing sequence came; otherwise the stream ended or broke inside it
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

// Draws the pages of a printer stream small as its bytes pass, in pieces of any size, without
// keeping the stream: only one row's samples, when a row comes split over pieces, and a grid of
// at most GRID_SIDE x GRID_SIDE cells that the page's dots are summed into. The page's size is
// known only at its end, so a cell starts as one dot and doubles across or down whenever the
// page outgrows the grid; at the page's end the cells are averaged into the picture. A cell
// takes two of the pixels that fall into it across, from two of its lines down, so a page costs
// a small fraction of what printing it does.
//
// The bytes are read as the printer reads them: each page's set-up sequence, rows and closing
// sequence, one page after another. A byte that breaks the language ends the drawing there: the
// rows before it are drawn as the page, which is not whole, and nothing after it is read. A page
// with no row has no picture. Whatever the bytes, nothing is read outside them.
class PageThumbnails {
    struct Cell {
        uint64_t sum[3];  // samples, each times the dots it stands for times WEIGHT_UNIT
        uint64_t covered; // the dots the row's samples stand for, times WEIGHT_UNIT
    };

public:
    static constexpr uint32_t GRID_SIDE = 2 * PageThumbnail::LONGEST_SIDE;
    // The grid's memory, megabytes: a caller that draws one stream after another may lend it
    // (aligned as the allocator aligns), so that each stream does not start from memory the
    // system must clear.
    static constexpr size_t GRID_BYTES = size_t{GRID_SIDE} * GRID_SIDE * sizeof(Cell);

    // Told of each page with a row, as it ends.
    using PageDrawn = std::function<void(const PageThumbnail&)>;

    // The grid in grid_memory when it holds GRID_BYTES, otherwise in memory of its own.
    explicit PageThumbnails(PageDrawn drawn, std::span<uint8_t> grid_memory = {});

    void take(std::span<const uint8_t> bytes);
    // The stream ends: a page begun is drawn as far as it came.
    void end();

    // Pages whose set-up sequence came, with a row or none.
    size_t pages_begun() const { return pages_begun_; }
    // A byte broke the language; nothing after it was read.
    bool broken() const { return state_ == State::BROKEN; }

private:
    enum class State { SETUP, BETWEEN, COMMAND, SAMPLES, CLOSING, BROKEN };

    // What a grid column takes from a row of one width and magnification across.
    struct Column {
        uint32_t first;   // the places in a plane of the two samples it takes
        uint32_t second;
        uint64_t dots;    // of the row across, in the column
    };
    // The two samples of a column stand for its dots half each.
    static constexpr uint64_t WEIGHT_UNIT = 2;
    static constexpr uint64_t PAPER = 0xFF;

    // Takes what it can of bytes from at in the current state; returns the bytes used.
    size_t step(std::span<const uint8_t> bytes, size_t at);
    size_t take_samples(std::span<const uint8_t> bytes, size_t at);
    void command_byte(uint8_t value);
    void literal_byte(std::string_view text, uint8_t value, State next);
    void break_here();

    void begin_page();
    void draw_row(const uint8_t* samples);
    uint64_t lines_taken(uint64_t line, uint64_t top, uint64_t bottom) const;
    void fold_across();
    void fold_down();
    void lay_out_columns();
    void finish_page(bool whole);

    PageDrawn drawn_;
    State state_ = State::SETUP;
    size_t matched_ = 0;       // bytes of the current literal text matched
    int command_part_ = 0;     // of the row command: texts and numbers in turn
    int32_t number_ = 0;
    int digits_ = 0;
    int32_t width_ = 0, across_ = 0, down_ = 0;
    std::vector<uint8_t> row_;  // a row's samples that came in pieces
    size_t row_filled_ = 0;

    size_t pages_begun_ = 0;
    bool in_page_ = false;
    size_t rows_ = 0;
    // The page's canvas in dots, and the grid's cells over it.
    uint64_t canvas_width_ = 0;
    uint64_t canvas_height_ = 0;
    uint64_t cell_width_ = 1;
    uint64_t cell_height_ = 1;
    uint32_t grid_columns_ = 0;
    std::unique_ptr<Cell[]> own_grid_;
    Cell* cells_ = nullptr;  // GRID_SIDE a line, cell_count_ in use: the lines the canvas has reached
    size_t cell_count_ = 0;
    // The columns laid out for rows of this width and magnification, at this cell width.
    std::vector<Column> columns_;
    int32_t columns_width_ = 0, columns_across_ = 0;
    uint64_t columns_cell_width_ = 0;
    std::vector<uint32_t> row_sums_;  // a row's samples summed by column, 3 to a column
};

}  // namespace preview
