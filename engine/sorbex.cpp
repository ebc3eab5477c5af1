// The compression driver: the one entry through which the application uses the engine. A run
// reads one GIF into the frame set, merges its frames into one stream, reduces its colours,
// optimises the animation and writes the result.
//
// Options go through a pending and an active copy, so that an option given twice before it had
// any effect is noticed and reported. Every file and stream the driver opens is held by an
// object that closes or releases it, so a fatal error that unwinds a run leaves nothing open.
//
// The reader keeps each image compressed, so damage inside an image's data shows only when a
// later stage decodes it; the stages that decode an input's images do it through
// decode_input_image, which reports that damage the first time, in the reader's words.

#include "sorbex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

/* ---- process-wide state of the driver ------------------------------------------------------ */

// Kept to this unit: the stages read only the active options and the message context.
static Gt_OutputData pending_output_data; // option values given but not yet applied
static unsigned pending_flags; // options given since the last flush
static unsigned applied_flags; // options applied since the last output
static Gif_Stream* input; // the stream being read, referenced; null between inputs
static int first_input_frame; // frame count before the current input's frames were added
static FILE* given_output; // the stream compress_to_stream writes to; null = open the output name
static int given_output_written; // a complete GIF went to given_output

// The context lines after "redundant %s option" explain themselves once; they are a hint, not
// part of the run, so they are not printed again in later runs of the same process.
static int redundant_context_printed;

namespace {

struct option_word {
    unsigned bit;
    const char* word;
};

const option_word option_words[] = {
    { OUTPUT_LOOPCOUNT, "loopcount" },
    { OUTPUT_SCREEN, "logical screen" },
    { OUTPUT_OPTIMIZE, "optimization" },
    { OUTPUT_NAME, "output file" },
    { OUTPUT_COLORMAP_SIZE, "colormap size" },
    { OUTPUT_DITHER, "dither" },
    { OUTPUT_FIXED_COLORMAP, "colormap" },
    { OUTPUT_COLORMAP_METHOD, "colormap method" },
    { OUTPUT_BACKGROUND, "background" },
    { OUTPUT_RESIZE, "resize" },
    { OUTPUT_CONSERVE_MEMORY, "memory conservation" },
    { OUTPUT_GAMMA, "gamma" },
};

struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
};
using file_holder = std::unique_ptr<FILE, file_closer>;

struct stream_releaser {
    void operator()(Gif_Stream* stream) const { Gif_DeleteStream(stream); }
};
using stream_ref = std::unique_ptr<Gif_Stream, stream_releaser>;

struct colormap_releaser {
    void operator()(Gif_Colormap* colormap) const { Gif_DeleteColormap(colormap); }
};
using colormap_ref = std::unique_ptr<Gif_Colormap, colormap_releaser>;

void warn_redundant(unsigned bit)
{
    const char* word = "";
    for (const option_word& o : option_words)
        if (o.bit == bit)
            word = o.word;
    warning(0, "redundant %s option", word);
    if (!redundant_context_printed) {
        warncontext(0, "(The %s option was overridden by another %s option", word, word);
        warncontext(0, "before it had any effect.)");
    }
    redundant_context_printed = 1;
}

// Copies the fields one option sets from the pending into the active options.
void apply_option(unsigned bit)
{
    Gt_OutputData& a = active_output_data;
    const Gt_OutputData& p = pending_output_data;
    switch (bit) {
    case OUTPUT_LOOPCOUNT:
        a.loopcount = p.loopcount;
        break;
    case OUTPUT_SCREEN:
        a.screen_width = p.screen_width;
        a.screen_height = p.screen_height;
        break;
    case OUTPUT_OPTIMIZE:
        a.optimizing = p.optimizing;
        break;
    case OUTPUT_NAME:
        a.output_name = p.output_name;
        break;
    case OUTPUT_COLORMAP_SIZE:
        a.colormap_size = p.colormap_size;
        break;
    case OUTPUT_DITHER:
        a.dither_type = p.dither_type;
        a.dither_plan = p.dither_plan;
        break;
    case OUTPUT_FIXED_COLORMAP:
        if (p.fixed_colormap)
            ++p.fixed_colormap->refcount;
        Gif_DeleteColormap(a.fixed_colormap);
        a.fixed_colormap = p.fixed_colormap;
        break;
    case OUTPUT_COLORMAP_METHOD:
        a.colormap_algorithm = p.colormap_algorithm;
        break;
    case OUTPUT_BACKGROUND:
        a.background = p.background;
        break;
    case OUTPUT_RESIZE:
        a.scaling = p.scaling;
        a.resize_width = p.resize_width;
        a.resize_height = p.resize_height;
        a.scale_x = p.scale_x;
        a.scale_y = p.scale_y;
        break;
    case OUTPUT_CONSERVE_MEMORY:
        a.conserve_memory = p.conserve_memory;
        break;
    case OUTPUT_GAMMA:
        a.colormap_gamma_type = p.colormap_gamma_type;
        a.colormap_gamma = p.colormap_gamma;
        break;
    }
}

/* ---- read-error collector --------------------------------------------------------------- */

// The reader may repeat one complaint for every bad code of a frame; the collector prints each
// run of identical messages about one image once, with a count, and stops after ten groups so a
// badly broken file cannot flood the terminal.
enum { max_printed_groups = 10 };

struct read_error_state {
    int started;
    char last[256];
    int has_last;
    int last_index;
    int last_is_error;
    int repeats;
    int groups;
};
read_error_state collector;

void reset_read_error_collector() { collector.started = 0; }

void print_last_group(const char* file)
{
    error(0, "While reading '%s' frame #%d:", file, collector.last_index);
    const char* kind = collector.last_is_error ? "error" : "warning";
    if (collector.repeats == 1)
        error(0, "  %s: %s", kind, collector.last);
    else
        error(0, "  %s: %s (%d times)", kind, collector.last, collector.repeats);
    collector.repeats = 0;
    collector.has_last = 0;
}

} // namespace

void read_error_collector(int is_error, const char* message, int image_index, void* user)
{
    const char* file = static_cast<const char*>(user);
    if (!is_error && message && no_warnings)
        return;

    char text[sizeof collector.last] = "";
    if (message)
        snprintf(text, sizeof text, "%s", message);

    bool same = false;
    if (!collector.started) {
        collector.started = 1;
        collector.last_index = -1;
        collector.has_last = 0;
        collector.repeats = 0;
        collector.groups = 0;
    } else if (collector.has_last && collector.groups <= max_printed_groups) {
        same = message && image_index == collector.last_index && strcmp(text, collector.last) == 0;
        if (!same)
            print_last_group(file);
    }

    if (!message) {
        collector.has_last = 0;
        return;
    }
    if (!same && !collector.has_last)
        ++collector.groups;

    ++collector.repeats;
    memcpy(collector.last, text, sizeof text);
    collector.has_last = 1;
    collector.last_index = image_index;
    collector.last_is_error = is_error;
    if (collector.groups == max_printed_groups + 1) {
        error(0, "(more errors while reading '%s')", file);
        collector.groups = max_printed_groups + 2;
    }
}

/* ---- decoding the inputs' images ---------------------------------------------------------- */

namespace {

struct input_source {
    const Gif_Stream* stream;
    const char* name; // as the reader's messages named it
};
// The inputs read since the frame set was last emptied, and those of their images decoded (and
// reported on) since. Inputs are few; images many.
std::vector<input_source> input_sources;
std::unordered_set<const Gif_Image*> decoded_input_images;

using decode_messages = std::vector<Gt_DecodeMessage>;

const char* input_source_name(const Gif_Stream* stream)
{
    for (const input_source& source : input_sources)
        if (source.stream == stream)
            return source.name;
    return nullptr;
}

// Prints what decoding the image at index of the named input met, grouped as the reader's messages.
void report_decode_messages(const char* name, int index, const decode_messages& messages)
{
    if (messages.empty())
        return;
    char* user = const_cast<char*>(name);
    reset_read_error_collector();
    for (const Gt_DecodeMessage& m : messages)
        read_error_collector(m.is_error, m.text.c_str(), index, user);
    read_error_collector(1, nullptr, -1, user);
}

// An input's image that nothing in this run has decoded yet: its stream's name and its index.
bool undecoded_input_image(
    const Gif_Stream* stream, const Gif_Image* image, const char** name, int* index)
{
    if (decoded_input_images.count(image))
        return false;
    *name = input_source_name(stream);
    *index = *name ? Gif_ImageNumber(stream, image) : -1;
    return *index >= 0;
}

} // namespace

void keep_decode_message(int is_error, const char* message, int, void* user)
{
    // A message the decoder cannot keep for want of memory is lost, not the run.
    try {
        static_cast<std::vector<Gt_DecodeMessage>*>(user)->push_back({ is_error, message });
    } catch (const std::bad_alloc&) {
    }
}

int decode_input_image(Gif_Stream* stream, Gif_Image* image, const Gif_Image* source)
{
    if (!source)
        source = image;
    const char* name = nullptr;
    int index = -1;
    if (image->rows || !undecoded_input_image(stream, source, &name, &index))
        return Gif_FullUncompressImage(image, nullptr, nullptr);
    decode_messages messages;
    const int result = Gif_FullUncompressImage(image, keep_decode_message, &messages);
    if (image->rows)
        decoded_input_images.insert(source);
    report_decode_messages(name, index, messages);
    return result;
}

void report_decoded_ahead(
    const Gif_Stream* stream, const Gif_Image* image, const std::vector<Gt_DecodeMessage>& messages)
{
    const char* name = nullptr;
    int index = -1;
    if (!image->rows || !undecoded_input_image(stream, image, &name, &index))
        return;
    decoded_input_images.insert(image);
    report_decode_messages(name, index, messages);
}

void forget_input_sources()
{
    input_sources.clear();
    decoded_input_images.clear();
}

/* ---- options -------------------------------------------------------------------------------- */

void give_output_option(unsigned bit)
{
    if (pending_flags & bit)
        warn_redundant(bit);
    pending_flags |= bit;
}

void flush_output_options()
{
    for (const option_word& o : option_words) {
        if (!(pending_flags & o.bit))
            continue;
        if (applied_flags & o.bit)
            warn_redundant(o.bit);
        apply_option(o.bit);
        applied_flags |= o.bit;
    }
    Gif_DeleteColormap(pending_output_data.fixed_colormap);
    pending_output_data.fixed_colormap = nullptr;
    pending_output_data.output_name = nullptr;
    pending_flags = 0;
}

/* ---- input ---------------------------------------------------------------------------------- */

namespace {

// Screens larger than this many pixels are refused before anything is decoded: the optimizer
// keeps whole screens that cover every frame, so one pixel far out on a 65535 x 65535 plane would
// cost gigabytes and minutes. The recording encoder refuses frames over the same size.
const long max_screen_pixels = long(1) << 28;

// Reports and returns true when the input's screen, or the screen that covers all its images,
// is larger than the pipeline takes.
bool refuse_oversized(const Gif_Stream* stream, const char* name)
{
    long width = stream->screen_width, height = stream->screen_height;
    if (width * height > max_screen_pixels) {
        error(0, "%s: logical screen %ldx%ld is too large (more than %ld pixels)", name, width,
            height, max_screen_pixels);
        return true;
    }
    for (int i = 0; i < stream->nimages; ++i) {
        const Gif_Image* image = stream->images[i];
        width = std::max(width, long(image->left) + image->width);
        height = std::max(height, long(image->top) + image->height);
    }
    if (width * height > max_screen_pixels) {
        error(0, "%s: frames span %ldx%ld pixels, too large (more than %ld pixels)", name, width,
            height, max_screen_pixels);
        return true;
    }
    return false;
}

} // namespace

void input_stream(const char* path)
{
    input = nullptr;
    input_name = path;
    if (pending_flags)
        flush_output_options();
    if (mode == BLANK_MODE)
        mode = MERGING;

    file_holder owned;
    FILE* file;
    const char* name;
    if (path && strcmp(path, "-") != 0) {
        owned.reset(fopen(path, "rb"));
        if (!owned) {
            error(0, "%s: %s", path, sorbex::strerror(errno));
            return;
        }
        file = owned.get();
        name = path;
    } else {
        file = stdin;
        name = "<stdin>";
        input_name = nullptr;
    }

    int first = getc(file);
    if (first == EOF) {
        // A folder or an unreadable device also gives no first byte; it is not an empty file.
        if (ferror(file))
            error(0, "%s: %s", name, sorbex::strerror(errno));
        else
            error(0, "%s: empty file", name);
        return;
    }
    ungetc(first, file);

    verbose_open('<', name);
    reset_read_error_collector();
    stream_ref stream(Gif_FullReadFile(
        file, GIF_READ_KEEP_COMPRESSED, read_error_collector, const_cast<char*>(name)));
    read_error_collector(1, nullptr, -1, const_cast<char*>(name));
    verbose_close('>');
    if (!stream || (stream->nimages == 0 && stream->errors > 0)) {
        error(0, "%s: file not in GIF format", name);
        return;
    }
    if (refuse_oversized(stream.get(), name))
        return;
    input_sources.push_back({ stream.get(), name });

    // The driver's own reference, given up by input_done; the frames take theirs below. Taken
    // before them, so that an abort while frames are added releases the stream exactly once.
    ++stream->refcount;
    clear_def_frame_once_options();
    def_frame.source_file_name = name;
    first_input_frame = frames->count;

    const Gt_Frame saved = def_frame;
    if (stream->nimages > 1)
        def_frame.position_is_offset = 1;
    for (int i = 0; i < stream->nimages; ++i)
        add_frame(frames, -1, stream.get(), stream->images[i]);
    def_frame = saved;

    input = stream.release();
}

void input_done()
{
    if (!input)
        return;
    Gif_DeleteStream(input);
    input = nullptr;
    if (mode == BATCHING || mode == EXPLODING)
        output_frames();
}

/* ---- output --------------------------------------------------------------------------------- */

namespace {

// The caller's palette maker of the run in progress (compress_with_palette); null: none.
Gt_PaletteMaker palette_maker;
void* palette_maker_user;

Gif_Colormap* build_palette(Gif_Color* hist, int nhist)
{
    Gt_OutputData* od = &active_output_data;
    switch (od->colormap_algorithm) {
    case 0:
        return colormap_flat_diversity(hist, nhist, od);
    case 1:
        return colormap_blend_diversity(hist, nhist, od);
    case 2:
        return colormap_median_cut(hist, nhist, od);
    default:
        fatal_error("can't happen");
    }
}

void reduce_colors(Gif_Stream* stream)
{
    Gt_OutputData* od = &active_output_data;
    kc_set_gamma(od->colormap_gamma_type, od->colormap_gamma);
    if (od->fixed_colormap)
        colormap_stream(stream, od->fixed_colormap, od);
    if (od->colormap_size <= 0)
        return;

    int nhist = 0;
    std::unique_ptr<Gif_Color, decltype(&free)> hist(histogram(stream, &nhist), &free);
    bool any_local = false;
    for (int i = 0; i < stream->nimages; ++i)
        any_local = any_local || stream->images[i]->local;
    if (od->colormap_size < nhist || any_local || od->fixed_colormap) {
        // A transparent entry needs a palette slot of its own, as the adaptive palette keeps one.
        const int transparent = nhist > 0 && hist.get()[0].haspixel == 255 ? 1 : 0;
        colormap_ref made(palette_maker
                ? palette_maker(stream, od->colormap_size - transparent, palette_maker_user)
                : nullptr);
        if (made) {
            // The maker chooses by sRGB error, so the frames are matched to its palette in sRGB.
            Gt_OutputData matching = *od;
            matching.match_srgb = 1;
            colormap_stream(stream, made.get(), &matching);
            return;
        }
        colormap_ref palette(build_palette(hist.get(), nhist));
        colormap_stream(stream, palette.get(), od);
    } else {
        warning(1, "trivial adaptive palette (only %d colors in source)", nhist);
    }
}

void write_stream(Gif_Stream* stream, const char* path)
{
    file_holder owned;
    FILE* file = stdout;
    if (given_output) {
        file = given_output;
    } else if (path) {
        owned.reset(fopen(path, "wb"));
        if (!owned) {
            error(0, "%s: %s", path, sorbex::strerror(errno));
            return;
        }
        file = owned.get();
    }
    verbose_open('[', path ? path : "#stdout#");
    errno = 0;
    if (!Gif_FullWriteFile(stream, &gif_write_info, file)) {
        error(0, "%s: %s", path ? path : "<stdout>", "write failed");
    } else if (file == given_output) {
        // The caller closes this stream; whatever failed has to be told now, while the run can
        // still count it.
        if (fflush(file) != 0 || ferror(file))
            error(0, "%s: %s", path ? path : "<stdout>",
                errno ? sorbex::strerror(errno) : "write failed");
        else
            given_output_written = 1;
    }
    if (owned && fclose(owned.release()) != 0)
        error(0, "%s: %s", path, sorbex::strerror(errno));
    verbose_close(']');
}

// Clears current_output_name however output_frame_range is left.
struct output_name_scope {
    explicit output_name_scope(const char* path) { active_output_data.current_output_name = path; }
    ~output_name_scope() { active_output_data.current_output_name = nullptr; }
};

// The largest number of images in one input of the frame set.
int largest_input(const Gt_Frameset* set)
{
    int largest = 0;
    for (int i = 0; i < set->count; ++i)
        if (set->entries[i].stream && set->entries[i].stream->nimages > largest)
            largest = set->entries[i].stream->nimages;
    return largest;
}

// The file name of frame j in explode mode: path.NNN after the image's number in its input,
// wider for inputs of more than 1000 images, or path.NAME when naming by name.
std::string exploded_name(const char* path, int j, int width)
{
    const Gt_Frame& frame = frames->entries[j];
    const char* base = path ? path : "-";
    const char* name = frame.name;
    if (!name && frame.image)
        name = frame.image->name;
    char buffer[64];
    if (frame.explode_by_name && name)
        return std::string(base) + "." + name;
    int number = frame.image ? Gif_ImageNumber(frame.stream, frame.image) : j;
    snprintf(buffer, sizeof buffer, ".%0*d", width, number);
    return std::string(base) + buffer;
}

} // namespace

void output_frame_range(const char* path, int first, int last)
{
    Gt_OutputData* od = &active_output_data;
    warn_local_colormaps = od->colormap_size < 1 && !od->fixed_colormap ? 1 : 0;
    int compress_immediately = od->conserve_memory
        || (od->colormap_size <= 0 && !od->fixed_colormap && !(od->optimizing & 0xFFFF)
            && od->scaling <= 0);

    output_name_scope scope(path);
    const bool recolor = od->fixed_colormap || od->colormap_size > 0;
    const bool optimize = (od->optimizing & 0xFFFF) != 0;
    const long nframes = count_selected_frames(frames, first, last);
    // Passes over the frames: marking and merging; counting, mapping and renumbering colours;
    // the optimizer's two; then one step for writing the file.
    progress_begin(nframes * (2 + (recolor ? 3 : 0) + (optimize ? 2 : 0)) + 1);
    int huge = 0;
    stream_ref stream(merge_frame_interval(frames, first, last, od, compress_immediately, &huge));
    if (!stream) {
        progress_end();
        return;
    }

    if (od->scaling == 3)
        resize_stream(stream.get(), od->resize_width, od->resize_height, 1);
    else if (od->scaling == 2)
        resize_stream(stream.get(), stream->screen_width * od->scale_x,
            stream->screen_height * od->scale_y, 0);
    else if (od->scaling == 1)
        resize_stream(stream.get(), od->resize_width, od->resize_height, 0);

    progress_reach(nframes * 2);
    if (recolor)
        reduce_colors(stream.get());
    progress_reach(nframes * (2 + (recolor ? 3 : 0)));
    if (optimize)
        optimize_fragments(stream.get(), od->optimizing, huge);

    write_stream(stream.get(), path);
    progress_end();
}

void output_frames()
{
    const char* path = active_output_data.output_name;
    active_output_data.output_name = nullptr;
    if (frames && frames->count > 0) {
        if (mode == EXPLODING) {
            int largest = largest_input(frames);
            int width = 3;
            if (largest > 1000) {
                width = 4;
                for (long limit = 10000; largest > limit && width < 10; limit *= 10)
                    ++width;
            }
            for (int j = 0; j < frames->count; ++j)
                output_frame_range(exploded_name(path, j, width).c_str(), j, j);
        } else if (mode == MERGING || mode == BATCHING || mode == 4) {
            // Other modes only report on their inputs; they write no GIF.
            output_frame_range(path, 0, -1);
        }
    }
    applied_flags = 0;
    clear_frameset(frames, 0);
    forget_input_sources();
}

/* ---- the entry ------------------------------------------------------------------------------ */

namespace {

// Forgets what an earlier run that was cut short may have left: its input stream and frame set
// (an abort has already released the frames) and pending options.
void reset_run_state()
{
    Gif_DeleteStream(input);
    input = nullptr;
    blank_frameset(frames, 0, 0, 1);
    frames = new_frameset(16);
    forget_input_sources();
    error_count = 0;

    reset_def_frame();

    Gif_DeleteColormap(pending_output_data.fixed_colormap);
    init_output_data(&pending_output_data);
    Gif_DeleteColormap(active_output_data.fixed_colormap);
    active_output_data = pending_output_data;
    pending_flags = applied_flags = 0;
    Gif_InitCompressInfo(&gif_write_info);
}

int compress_run(int ncolors, const char* input_path, const char* output_path)
{
    reset_run_state();

    pending_output_data.optimizing = 3;
    give_output_option(OUTPUT_OPTIMIZE);
    pending_output_data.colormap_size = ncolors;
    give_output_option(OUTPUT_COLORMAP_SIZE);

    input_stream(input_path);

    pending_output_data.output_name = output_path;
    give_output_option(OUTPUT_NAME);
    flush_output_options();

    input_done();
    if (mode == MERGING)
        output_frames();

    // A progress line the run left open ends with it.
    if (verbosing)
        verbose_endline();
    // The names belong to the caller and are gone once it returns.
    input_name = nullptr;
    active_output_data.output_name = nullptr;
    return error_count ? 1 : 0;
}

} // namespace

int compress(int ncolors, const char* input_path, const char* output_path)
{
    return run_engine_entry([&] { return compress_run(ncolors, input_path, output_path); });
}

namespace {

// The stream of a compress_to_stream run; cleared however the run ends, so that a later compress
// opens its own file again.
struct given_output_scope {
    explicit given_output_scope(FILE* file)
    {
        given_output = file;
        given_output_written = 0;
    }
    ~given_output_scope() { given_output = nullptr; }
};

// The maker belongs to its run alone, however it ends.
struct maker_scope {
    maker_scope(Gt_PaletteMaker m, void* u)
    {
        palette_maker = m;
        palette_maker_user = u;
    }
    ~maker_scope()
    {
        palette_maker = nullptr;
        palette_maker_user = nullptr;
    }
};

} // namespace

int compress_to_stream(
    int ncolors, const char* input_path, FILE* output, const char* output_name, int* written)
{
    return compress_to_stream_with_palette(
        ncolors, input_path, output, output_name, written, nullptr, nullptr);
}

int compress_with_palette(
    int ncolors, const char* input_path, const char* output_path, Gt_PaletteMaker make, void* user)
{
    maker_scope scope(make, user);
    return run_engine_entry([&] { return compress_run(ncolors, input_path, output_path); });
}

int compress_to_stream_with_palette(int ncolors, const char* input_path, FILE* output,
    const char* output_name, int* written, Gt_PaletteMaker make, void* user)
{
    given_output_scope scope(output);
    maker_scope maker(make, user);
    int result = run_engine_entry([&] { return compress_run(ncolors, input_path, output_name); });
    *written = given_output_written;
    return result;
}
