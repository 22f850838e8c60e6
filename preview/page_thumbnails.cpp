#include "preview/page_thumbnails.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "printer/color_planes.h"
#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"

namespace preview {

namespace {

constexpr uint8_t FS = 0x1C;
constexpr uint8_t LF = 0x0A;
constexpr int PLANES = ROW_PLANE_COUNT;
constexpr std::string_view CLOSING = CLOSING_SEQUENCE;
constexpr std::string_view ROW_COMMAND_TEXTS[] = {printer_stream::row_command_text(0), printer_stream::row_command_text(1),
                                                  printer_stream::row_command_text(2), printer_stream::row_command_text(3)};

const std::string& setup_text()
{
    static const std::string text = std::string(SETUP_RESET) + SETUP_RASTER_FORMAT + SETUP_RATIO + SETUP_ORIGIN;
    return text;
}

uint64_t divide_up(uint64_t value, uint64_t by)
{
    return (value + by - 1) / by;
}

}  // namespace

PageThumbnails::PageThumbnails(PageDrawn drawn, std::span<uint8_t> grid_memory) : drawn_(std::move(drawn))
{
    if (grid_memory.size() >= GRID_BYTES) {
        // Bytes the caller's allocator gave, taken as cells, a type of integers alone.
        cells_ = reinterpret_cast<Cell*>(grid_memory.data());
    } else {
        // Left uncleared: each line of cells is cleared as the canvas reaches it.
        own_grid_.reset(new Cell[size_t{GRID_SIDE} * GRID_SIDE]);
        cells_ = own_grid_.get();
    }
}

void PageThumbnails::take(std::span<const uint8_t> bytes)
{
    size_t at = 0;
    while (at < bytes.size() && state_ != State::BROKEN)
        at += step(bytes, at);
}

void PageThumbnails::end()
{
    if (in_page_)
        finish_page(false);
}

size_t PageThumbnails::step(std::span<const uint8_t> bytes, size_t at)
{
    const uint8_t value = bytes[at];
    switch (state_) {
    case State::SETUP:
        if (value != static_cast<uint8_t>(setup_text()[matched_])) {
            break_here();
        } else if (++matched_ == setup_text().size()) {
            begin_page();
            state_ = State::BETWEEN;
        }
        return 1;
    case State::BETWEEN:
        if (value == FS) {
            state_ = State::COMMAND;
            command_part_ = 0;
            matched_ = 0;
            command_byte(value);
        } else if (value == LF) {
            state_ = State::CLOSING;
            matched_ = 0;
            literal_byte(CLOSING, value, State::SETUP);
        } else {
            break_here();
        }
        return 1;
    case State::COMMAND:
        command_byte(value);
        return 1;
    case State::SAMPLES:
        return take_samples(bytes, at);
    case State::CLOSING:
        literal_byte(CLOSING, value, State::SETUP);
        return 1;
    case State::BROKEN:
        break;
    }
    return bytes.size() - at;
}

void PageThumbnails::literal_byte(std::string_view text, uint8_t value, State next)
{
    if (value != static_cast<uint8_t>(text[matched_])) {
        break_here();
        return;
    }
    if (++matched_ < text.size())
        return;
    matched_ = 0;
    if (state_ == State::CLOSING)
        finish_page(true);
    state_ = next;
}

// The row command's parts in turn: its texts at even places, its width and magnifications at
// odd ones, each number from 1 to its highest without leading zeros.
void PageThumbnails::command_byte(uint8_t value)
{
    if (command_part_ % 2 == 1) {
        const int32_t highest = command_part_ == 1 ? PLANE_CAPACITY : LARGEST_SCALE;
        if (value >= '0' && value <= '9') {
            if (digits_ == 0 && value == '0') {
                break_here();
                return;
            }
            number_ = number_ * 10 + (value - '0');
            ++digits_;
            if (number_ > highest)
                break_here();
            return;
        }
        if (digits_ == 0) {
            break_here();
            return;
        }
        (command_part_ == 1 ? width_ : command_part_ == 3 ? across_ : down_) = number_;
        ++command_part_;
        matched_ = 0;
    }
    const std::string_view text = ROW_COMMAND_TEXTS[command_part_ / 2];
    if (value != static_cast<uint8_t>(text[matched_])) {
        break_here();
        return;
    }
    if (++matched_ < text.size())
        return;
    ++command_part_;
    matched_ = 0;
    number_ = 0;
    digits_ = 0;
    if (command_part_ == 7) {
        state_ = State::SAMPLES;
        row_filled_ = 0;
    }
}

size_t PageThumbnails::take_samples(std::span<const uint8_t> bytes, size_t at)
{
    const size_t needed = static_cast<size_t>(PLANES) * static_cast<size_t>(width_);
    const size_t left = bytes.size() - at;
    size_t used = 0;
    if (row_filled_ == 0 && left >= needed) {
        draw_row(bytes.data() + at);
        used = needed;
    } else {
        used = std::min(left, needed - row_filled_);
        row_.resize(static_cast<size_t>(PLANES) * PLANE_CAPACITY);
        std::memcpy(row_.data() + row_filled_, bytes.data() + at, used);
        row_filled_ += used;
        if (row_filled_ < needed)
            return used;
        draw_row(row_.data());
    }
    ++rows_;
    row_filled_ = 0;
    state_ = State::BETWEEN;
    return used;
}

void PageThumbnails::break_here()
{
    if (in_page_)
        finish_page(false);
    state_ = State::BROKEN;
}

void PageThumbnails::begin_page()
{
    ++pages_begun_;
    in_page_ = true;
    rows_ = 0;
    canvas_width_ = canvas_height_ = 0;
    cell_width_ = cell_height_ = 1;
    grid_columns_ = 0;
    cell_count_ = 0;
    columns_cell_width_ = 0;
}

void PageThumbnails::fold_across()
{
    const size_t lines = cell_count_ / GRID_SIDE;
    for (size_t line = 0; line < lines; ++line) {
        Cell* cells = cells_ + line * GRID_SIDE;
        for (uint32_t c = 0; c < GRID_SIDE / 2; ++c) {
            Cell merged = cells[2 * c];
            for (int p = 0; p < PLANES; ++p)
                merged.sum[p] += cells[2 * c + 1].sum[p];
            merged.covered += cells[2 * c + 1].covered;
            cells[c] = merged;
        }
        std::fill(cells + GRID_SIDE / 2, cells + GRID_SIDE, Cell{});
    }
    cell_width_ *= 2;
    grid_columns_ = static_cast<uint32_t>(divide_up(canvas_width_, cell_width_));
}

void PageThumbnails::fold_down()
{
    const size_t lines = cell_count_ / GRID_SIDE;
    for (size_t line = 0; 2 * line < lines; ++line) {
        Cell* target = cells_ + line * GRID_SIDE;
        const Cell* first = cells_ + 2 * line * GRID_SIDE;
        const Cell* second = 2 * line + 1 < lines ? first + GRID_SIDE : nullptr;
        for (uint32_t c = 0; c < GRID_SIDE; ++c) {
            Cell merged = first[c];
            if (second != nullptr) {
                for (int p = 0; p < PLANES; ++p)
                    merged.sum[p] += second[c].sum[p];
                merged.covered += second[c].covered;
            }
            target[c] = merged;
        }
    }
    cell_count_ = divide_up(lines, 2) * GRID_SIDE;
    cell_height_ *= 2;
}

// Each grid column the row reaches takes two samples of a plane: the pixel at a quarter and the
// one at three quarters of those that fall into it (the same one twice when only one does).
void PageThumbnails::lay_out_columns()
{
    const uint64_t row_dots = static_cast<uint64_t>(width_) * static_cast<uint64_t>(across_);
    const auto count = static_cast<size_t>(divide_up(row_dots, cell_width_));
    columns_.resize(count);
    for (size_t c = 0; c < count; ++c) {
        const uint64_t start = c * cell_width_;
        const uint64_t stop = std::min(start + cell_width_, row_dots);
        const uint64_t first = start / static_cast<uint64_t>(across_);
        const uint64_t pixels = (stop - 1) / static_cast<uint64_t>(across_) - first + 1;
        // A plane holds the row's last pixel first.
        const auto place = [this](uint64_t pixel) { return static_cast<uint32_t>(width_ - 1 - static_cast<int64_t>(pixel)); };
        columns_[c] = Column{place(first + pixels / 4), place(first + pixels * 3 / 4), stop - start};
    }
    columns_width_ = width_;
    columns_across_ = across_;
    columns_cell_width_ = cell_width_;
}

void PageThumbnails::draw_row(const uint8_t* samples)
{
    const uint64_t row_dots = static_cast<uint64_t>(width_) * static_cast<uint64_t>(across_);
    while (row_dots > GRID_SIDE * cell_width_)
        fold_across();
    // Pages are mostly taller than wide: the cells start as tall as they are wide, twice the
    // width of a picture's dot (a page no wider than the grid is drawn dot for dot), so that
    // most rows of a page are passed over from its first.
    if (rows_ == 0)
        cell_height_ = cell_width_ == 1 ? 1 : 2 * cell_width_;
    canvas_width_ = std::max(canvas_width_, row_dots);
    grid_columns_ = static_cast<uint32_t>(divide_up(canvas_width_, cell_width_));
    const uint64_t top = canvas_height_;
    canvas_height_ += static_cast<uint64_t>(down_);
    while (divide_up(canvas_height_, cell_height_) > GRID_SIDE)
        fold_down();
    const auto lines = static_cast<size_t>(divide_up(canvas_height_, cell_height_));
    // At most GRID_SIDE lines, as the folds down keep them.
    if (cell_count_ < lines * GRID_SIDE) {
        std::fill(cells_ + cell_count_, cells_ + lines * GRID_SIDE, Cell{});
        cell_count_ = lines * GRID_SIDE;
    }
    if (columns_width_ != width_ || columns_across_ != across_ || columns_cell_width_ != cell_width_)
        lay_out_columns();

    // Which of the row's lines are taken, in each line of cells it reaches: a row is summed only
    // when it passes a line that is taken.
    const uint64_t bottom = canvas_height_;
    const uint64_t first_line = top / cell_height_;
    const uint64_t last_line = (bottom - 1) / cell_height_;
    bool taken = false;
    for (uint64_t line = first_line; line <= last_line && !taken; ++line)
        taken = lines_taken(line, top, bottom) > 0;
    if (!taken)
        return;

    const size_t count = columns_.size();
    row_sums_.resize(count * PLANES);
    for (int p = 0; p < PLANES; ++p) {
        const uint8_t* plane = samples + static_cast<size_t>(p) * static_cast<size_t>(width_);
        for (size_t c = 0; c < count; ++c)
            row_sums_[c * PLANES + static_cast<size_t>(p)] =
                uint32_t{plane[columns_[c].first]} + uint32_t{plane[columns_[c].second]};
    }
    // The row's lines may reach over more than one line of cells while the cells are short.
    for (uint64_t line = first_line; line <= last_line; ++line) {
        const uint64_t lines_in = lines_taken(line, top, bottom);
        Cell* cells = cells_ + static_cast<size_t>(line) * GRID_SIDE;
        for (size_t c = 0; c < count; ++c) {
            const uint64_t weight = columns_[c].dots * lines_in;
            for (int p = 0; p < PLANES; ++p)
                cells[c].sum[p] += row_sums_[c * PLANES + static_cast<size_t>(p)] * weight;
            cells[c].covered += WEIGHT_UNIT * weight;
        }
    }
}

// A line of cells takes the dot lines at a quarter and three quarters of its height, each
// standing for half of it (all of them while cells are one or two lines high): the lines of
// [top, bottom) it takes, times the lines each stands for.
uint64_t PageThumbnails::lines_taken(uint64_t line, uint64_t top, uint64_t bottom) const
{
    const uint64_t start = line * cell_height_;
    if (cell_height_ <= 2)
        return std::min(bottom, start + cell_height_) - std::max(top, start);
    uint64_t count = 0;
    for (const uint64_t at : {start + cell_height_ / 4, start + cell_height_ * 3 / 4})
        count += at >= top && at < bottom ? 1 : 0;
    return count * (cell_height_ / 2);
}

void PageThumbnails::finish_page(bool whole)
{
    in_page_ = false;
    if (rows_ == 0)
        return;
    PageThumbnail page;
    page.number = pages_begun_;
    page.rows = rows_;
    page.whole = whole;
    const uint64_t longest = std::max(canvas_width_, canvas_height_);
    const uint64_t side = std::min<uint64_t>(PageThumbnail::LONGEST_SIDE, longest);
    page.width = static_cast<uint32_t>(std::max<uint64_t>(1, (canvas_width_ * side + longest / 2) / longest));
    page.height = static_cast<uint32_t>(std::max<uint64_t>(1, (canvas_height_ * side + longest / 2) / longest));

    // Each cell goes to the dot of the picture its middle falls in; the grid has about as many
    // cells as the picture dots each way, or more.
    const size_t dots = static_cast<size_t>(page.width) * page.height;
    std::vector<uint64_t> totals(dots * PLANES, 0);
    std::vector<uint64_t> areas(dots, 0);
    std::vector<size_t> dot_across(grid_columns_);
    for (uint32_t c = 0; c < grid_columns_; ++c) {
        const uint64_t left = c * cell_width_;
        const uint64_t right = std::min(left + cell_width_, canvas_width_);
        dot_across[c] = static_cast<size_t>(std::min<uint64_t>(page.width - 1, (left + right) * page.width / (2 * canvas_width_)));
    }
    const size_t lines = cell_count_ / GRID_SIDE;
    for (size_t line = 0; line < lines; ++line) {
        const uint64_t top = line * cell_height_;
        const uint64_t bottom = std::min(top + cell_height_, canvas_height_);
        if (top >= bottom)
            break;
        // The page's last line of cells, cut short by its end, may have had no line it takes:
        // it stands for nothing rather than for paper.
        const Cell* line_cells = cells_ + line * GRID_SIDE;
        if (std::all_of(line_cells, line_cells + grid_columns_, [](const Cell& cell) { return cell.covered == 0; }))
            continue;
        // The first row received is the page's bottom row.
        const uint64_t from_bottom = std::min<uint64_t>(page.height - 1, (top + bottom) * page.height / (2 * canvas_height_));
        const size_t y = page.height - 1 - static_cast<size_t>(from_bottom);
        const Cell* cells = cells_ + line * GRID_SIDE;
        for (uint32_t c = 0; c < grid_columns_; ++c) {
            const uint64_t left = c * cell_width_;
            const uint64_t right = std::min(left + cell_width_, canvas_width_);
            const size_t x = dot_across[c];
            // Dots that no row reached are paper. A last line of cells cut short by the page's
            // end may stand for more lines than it has.
            const uint64_t area = std::max(WEIGHT_UNIT * (right - left) * (bottom - top), cells[c].covered);
            const size_t dot = y * page.width + x;
            for (int p = 0; p < PLANES; ++p)
                totals[dot * PLANES + static_cast<size_t>(p)] += cells[c].sum[p] + PAPER * (area - cells[c].covered);
            areas[dot] += area;
        }
    }
    // A line of the picture that no line of cells fell in (a wide page's, or the top of one
    // whose last line of cells stands for nothing) is the one below it, or else above it.
    page.rgb.assign(dots * PLANES, static_cast<uint8_t>(PAPER));
    std::vector<bool> drawn(page.height, false);
    for (size_t dot = 0; dot < dots; ++dot) {
        if (areas[dot] == 0)
            continue;
        drawn[dot / page.width] = true;
        for (int p = 0; p < PLANES; ++p) {
            const size_t at = dot * PLANES + static_cast<size_t>(p);
            page.rgb[at] = static_cast<uint8_t>((totals[at] + areas[dot] / 2) / areas[dot]);
        }
    }
    const size_t line_length = size_t{page.width} * PLANES;
    for (size_t pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < page.height; ++k) {
            // Upwards from below first, then downwards from above.
            const size_t y = pass == 0 ? page.height - 1 - k : k;
            const size_t from = pass == 0 ? y + 1 : y - 1;
            if (drawn[y] || (pass == 0 ? y + 1 >= page.height : y == 0) || !drawn[from])
                continue;
            std::copy_n(page.rgb.begin() + static_cast<std::ptrdiff_t>(from * line_length), line_length,
                        page.rgb.begin() + static_cast<std::ptrdiff_t>(y * line_length));
            drawn[y] = true;
        }
    }
    drawn_(page);
}

}  // namespace preview
