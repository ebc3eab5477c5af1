#pragma once
// The compression pipeline of the sorbex engine: the records shared by its stages and the
// functions each stage offers the others. Declarations are grouped under the unit that defines
// them. All state is process-wide and is touched by the thread that runs the engine, one
// compression at a time; the helper threads of parallel.cpp only decode or encode the single
// images that thread hands them.

#include "gif.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Gt_Frame;
struct Gt_Frameset;

/* ---- support.cpp: output options ------------------------------------------------------- */

// The output options of one compression run. The driver keeps a pending and an active copy;
// the stages read the active one.
struct Gt_OutputData {
    const char* output_name; // output path; null = standard output
    const char* current_output_name; // path of the output being written, for messages

    int screen_width; // logical screen of the output; -1 = computed
    int screen_height;

    Gif_Color background; // haspixel 0 = automatic, 1 = this colour, 2 = the index in pixel
    int loopcount; // <= -2 keep the inputs', -1 no loop extension, >= 0 this count

    int colormap_size; // palette size to reduce to; 0 = no reduction
    Gif_Colormap* fixed_colormap; // palette to map onto (referenced); null = none
    int colormap_algorithm; // 0 flat diversity, 1 blend diversity, 2 median cut

    int dither_type; // 0 = none
    uint8_t* dither_plan; // matrix of ordered and halftone dithers
    int match_srgb; // non-zero: colormap_stream measures colour distances in sRGB

    int colormap_gamma_type;
    double colormap_gamma;

    int optimizing; // low 16 bits: level, 0 = none; the whole value goes to the optimizer

    int scaling; // 0 none, 1 resize, 2 scale by scale_x/scale_y, 3 resize to fit
    int resize_width;
    int resize_height;
    double scale_x;
    double scale_y;

    int conserve_memory; // non-zero: keep images compressed while merging
};

// Sets every field to the value a compression run starts from: no output name, screen -1 x -1,
// automatic background, loop count -2 (keep), no colour reduction, algorithm 0, no dither,
// gamma type 0 and 2.2, no optimisation, no scaling, memory not conserved.
void init_output_data(Gt_OutputData* output_data);

// The options in force for the next output, and the context the messages read. The driver
// fills them; they live here so that the message formatter links without the driver.
extern Gt_OutputData active_output_data;
extern int mode; // 1 merge, 2 batch, 3 explode; 0 = not decided yet
extern int nested_mode; // the mode saved while a nested frame change is built
extern const char* input_name; // file being read; null = standard input

// The writer options of every write and recompression of a run (flags 0 unless the driver sets
// some); the merger and the resizer recompress with them.
extern Gif_CompressInfo gif_write_info;

enum { BLANK_MODE = 0, MERGING = 1, BATCHING = 2, EXPLODING = 3 };

/* ---- support.cpp: messages and progress ------------------------------------------------ */

extern const char* program_name; // "sorbex", the prefix of every message
extern int error_count; // errors and fatal errors reported since the driver last reset it
extern int no_warnings; // non-zero: warnings and context lines are not printed
extern int verbosing; // non-zero: progress items are printed
// Where messages and progress go; null (the default) means standard error. Tests point it at a
// temporary file to read back what a user would see.
extern FILE* message_file;

// Formats one message. level: 3 fatal error, 2 error, 1 warning, 0 context line continuing the
// previous message. context: 0 none, 1 file context (a header in batch and explode modes),
// 2 prefix with the file name instead of the program name. Levels 2 and 3 add to error_count.
void report_message(int context, int level, const char* format, va_list args);
void error(int context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warning(int context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warncontext(int context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints a fatal error (level 3, context 0) and never returns: inside run_engine_entry it
// unwinds to the entry (see Gt_Abort); anywhere else it ends the process with status 1.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Progress printing, only while verbosing: an item opens with a character and a text
// ("<in.gif"), closes with a character (">"); lines wrap before column 80.
void verbose_open(char open, const char* text);
void verbose_close(char close);
void verbose_endline();

// How far a run has come, for a caller to show. The hook is called with done of total steps;
// total stays the same through a run's output, done never falls, and done == total is reported
// exactly once, when the output file is complete. Called on the thread that runs the engine,
// with user as given. Null (the default): nothing is reported.
typedef void (*Gt_ProgressHook)(long done, long total, void* user);
extern Gt_ProgressHook progress_hook;
extern void* progress_user;
// For the driver and the stages: starts a count of total steps at 0; moves it on by steps, or up
// to done (a stage that turns out to have nothing to do); ends it with the last step. Before a
// count is started and after it has ended the calls do nothing, so the stages can also be used
// on their own. The count stays one step short of total until progress_end.
void progress_begin(long total);
void progress_advance(long steps);
void progress_reach(long done);
void progress_end();

// The system's text for a valid error number; "bad error number" for any other. Kept in the
// engine's namespace so that the C library's own strerror stays untouched for everyone else.
namespace sorbex {
const char* strerror(int errnum);
}

/* ---- support.cpp: allocation and unwinding --------------------------------------------- */

// Allocate like malloc / realloc (a null pointer to fail_die_realloc allocates afresh; a size
// of 0 may yield null). On failure they print "Out of memory! (wanted %lu at %s:%d)\n" and
// end the run exactly like fatal_error. Use them through Gt_NEW / Gt_RENEW.
void* fail_die_malloc(size_t size, const char* file, int line);
void* fail_die_realloc(void* pointer, size_t size, const char* file, int line);
// Prints the out-of-memory message for a failed allocation of size bytes at file:line (for
// stream-library calls that report failure by returning null or 0) and ends the run.
[[noreturn]] void out_of_memory(size_t size, const char* file, int line);
#define Gt_NEW(type, count)                                                                        \
    static_cast<type*>(                                                                            \
        fail_die_malloc(sizeof(type) * static_cast<size_t>(count), __FILE__, __LINE__))
#define Gt_RENEW(pointer, type, count)                                                             \
    static_cast<type*>(                                                                            \
        fail_die_realloc(pointer, sizeof(type) * static_cast<size_t>(count), __FILE__, __LINE__))

// Thrown by fatal_error and the fail_die_* functions while an engine entry runs. The engine
// lives inside the desktop application, whose unsaved recording must survive an engine failure,
// so a fatal error ends the run, not the process. Only run_engine_entry catches it.
struct Gt_Abort {
    int status; // always 1, the exit status a stand-alone run would have had
};

// Process-wide state the pipeline owns: error_count, the message state, the once-per-process
// context lines, the merger list, frames, def_frame, the inputs whose decoding is reported, the
// message context and the active output options (its fixed colormap is released). Called by
// run_engine_entry after an abort; the driver may call it to start from a clean slate.
void reset_engine_state();

// Nesting depth of run_engine_entry; fatal errors unwind only when it is above 0.
extern int engine_entry_depth;

// Runs body() as an engine entry: returns its result, or, when the run was aborted by a fatal
// error or an allocation failure, resets the process-wide state and returns 1. The message has
// been printed and counted by then. Other exceptions pass through untouched.
template <typename Body> int run_engine_entry(Body&& body)
{
    ++engine_entry_depth;
    try {
        int result = body();
        --engine_entry_depth;
        return result;
    } catch (const Gt_Abort&) {
        --engine_entry_depth;
        reset_engine_state();
        return 1;
    } catch (...) {
        --engine_entry_depth;
        throw;
    }
}

/* ---- parallel.cpp: work on helper threads --------------------------------------------- */

// The cores this process may run on, at least 1: a process pinned to fewer cores than the
// machine has gets fewer worker threads.
size_t usable_cores();

// Threads each of the helpers below works with, the calling one included; 0 (the default) means
// one per usable core, at most 8; 1 means no helper threads at all. The output is the same for
// every value.
extern unsigned engine_thread_limit;
// The number in force: engine_thread_limit, or the default it stands for.
unsigned engine_threads();

// Decodes, on helper threads, the images a loop is about to visit in order, so that the loop
// finds them decoded. Only images without rows that have compressed data are decoded, with
// Gif_FullUncompressImage and no error handler, exactly as the loop would; a failed decoding
// leaves the image as it was. bounded: at most about 64 MiB of pixels wait beyond the furthest
// image taken (for loops that release each image after use); otherwise nothing limits them.
// prepare, when given, also runs on a helper for every image of the list, after its decoding:
// prepare(k, image) may read the image (its rows are null when it has none) and write what the
// loop will want of image k into the caller's own slot for it, and nothing else. An image listed
// twice is decoded and prepared for its first place only.
// A message the decoder met in one image, kept to be reported later from the loop's thread.
struct Gt_DecodeMessage {
    int is_error;
    std::string text;
};
// The decoder's handler (user: a std::vector<Gt_DecodeMessage>) that keeps its messages.
void keep_decode_message(int is_error, const char* message, int image_index, void* user);

class Gt_DecodeAhead {
public:
    Gt_DecodeAhead(Gif_Image* const* images, int count, bool bounded,
        std::function<void(int, const Gif_Image*)> prepare = {});
    // Stops the helpers; rows decoded here that nobody took are released again.
    ~Gt_DecodeAhead();
    Gt_DecodeAhead(const Gt_DecodeAhead&) = delete;
    Gt_DecodeAhead& operator=(const Gt_DecodeAhead&) = delete;

    // Waits until image k of the list is decoded and prepared, doing it here when no helper has
    // started it. True when this object decoded it: its rows are then the caller's, to release
    // as if the caller had decoded the image. False for an image that was not this object's to
    // decode, or that was taken before.
    bool take(int k);
    // After take(k): whether prepare ran for image k (false for a later place of an image listed
    // twice). The loop works out for itself what prepare would have given otherwise.
    bool prepared(int k) const;
    // After take(k) returned true: what decoding image k met, handed over once (later calls give
    // nothing). The loop reports them, as decode_input_image would have.
    std::vector<Gt_DecodeMessage> take_messages(int k);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One image to encode in the background: the pixel buffers to try in order (each width x height,
// malloc'd, owned by the job): the first replaces the image's compressed data, each later one
// only when strictly smaller. With no candidate the image's own rows are encoded. The image's
// rows are released once it has an encoding; failed is set when a candidate could not be
// installed for want of memory.
struct Gt_EncodeJob {
    Gif_Image* image;
    uint8_t* candidates[3];
    int count;
    bool failed;
};

// Encodes images on helper threads while the loop that makes them goes on; it must not touch a
// pushed image's pixels until finish. At most 2 x helpers + 1 jobs wait; when the queue is full
// the loop encodes the oldest itself, so held candidates stay bounded. Without
// GIF_WRITE_TABLE_CODE_SIZE an encoding reads its own image alone; with it, every job is encoded
// at once, in order, against stream.
class Gt_EncodeQueue {
public:
    Gt_EncodeQueue(const Gif_Stream* stream, const Gif_CompressInfo& info);
    // Waits for the encodings in progress; jobs never started keep their image as it was and
    // their candidates are freed.
    ~Gt_EncodeQueue();
    Gt_EncodeQueue(const Gt_EncodeQueue&) = delete;
    Gt_EncodeQueue& operator=(const Gt_EncodeQueue&) = delete;

    void push(const Gt_EncodeJob& job);
    // Waits until every job is encoded, helping with the last ones. False when a job failed.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* ---- xform.cpp: geometric and colour transforms ---------------------------------------- */

// A crop request. The first fields are what was asked for; the merger resolves them into the
// rectangle below (status 1) once for all frames sharing the record.
struct Gt_Crop {
    int status; // 0 = to be resolved, 1 = resolved, 2 = failed
    int crop_transparency; // shrink to the non-transparent area
    int spec_x; // position relative to the reference rectangle
    int spec_y;
    int spec_w; // size; zero or less counts back from the reference's right edge
    int spec_h; // likewise from the bottom edge
    int x; // the crop rectangle on the source screen
    int y;
    int w;
    int h;
    int left_offset; // the rectangle's origin on the output screen
    int top_offset;
};

typedef void (*Gt_ColorTransformer)(Gif_Colormap* colormap, void* user);

// One element of a colour transform list; the list is held by its head (null = empty).
struct Gt_ColorTransform {
    Gt_ColorTransform* next;
    Gt_ColorTransformer func;
    void* data;
};

// One colour change: old matches by colour when its haspixel is 0, else the index in its pixel.
struct color_change {
    color_change* next;
    Gif_Color old_color;
    Gif_Color new_color;
};

// Crops an uncompressed image to the crop rectangle (rows re-pointed into the same buffer) and
// moves it by the crop's offsets. Returns 1 when an image remains; when nothing remains it
// becomes a transparent 1 x 1 image with keep_empty (returns 1), else 0 x 0 (returns 0).
int crop_image(Gif_Image* image, Gt_Crop* crop, int keep_empty);
// Stores in out->x, y, w, h the part of the crop inside the image, in image coordinates (an
// empty part has w or h 0). The other fields of out are left alone.
void combine_crop(Gt_Crop* out, const Gt_Crop* crop, const Gif_Image* image);
// Mirrors an uncompressed image left to right (vertical 0) or top to bottom (vertical 1) within
// a screen of the given size; the position is mirrored too. An image without rows keeps its
// pixels and only moves.
void flip_image(Gif_Image* image, int screen_width, int screen_height, int vertical);
// Turns an uncompressed image a quarter turn clockwise (rotation 1) or anticlockwise (3) within
// the given screen, into a new owned buffer. Returns Gif_SetUncompressedImage's result; an
// image without rows is left alone and 0 returned.
int rotate_image(Gif_Image* image, int screen_width, int screen_height, int rotation);
// Scales the screen and every image to new_width x new_height (a size below 0.5 follows the
// other one's aspect; both below 0.5: nothing). fit never enlarges and keeps the aspect.
// A size of 65535.5 or more is the fatal error "new image is too large (max size 65535x65535)".
void resize_stream(Gif_Stream* stream, double new_width, double new_height, int fit);

// Appends an element and returns the head.
Gt_ColorTransform* append_color_transform(
    Gt_ColorTransform* list, Gt_ColorTransformer func, void* data);
// Removes and frees every element with that transformer (not its data); returns the new head.
Gt_ColorTransform* delete_color_transforms(Gt_ColorTransform* list, Gt_ColorTransformer func);
// Runs each transformer, in list order, on the global colormap and every local colormap.
void apply_color_transforms(Gt_ColorTransform* list, Gif_Stream* stream);
// Appends a change old -> new, joining the last element's change list when that element is a
// colour change; returns the head.
Gt_ColorTransform* append_color_change(
    Gt_ColorTransform* list, Gif_Color old_color, Gif_Color new_color);
// Replaces each entry by the new colour of the first change that matches it (at most once).
void color_change_transformer(Gif_Colormap* colormap, void* changes);
// Kept for the command-line front end's colour pipes; leaves the colormap unchanged.
void pipe_color_transformer(Gif_Colormap* colormap, void* command);

/* ---- merge.cpp: stream merging --------------------------------------------------------- */

// 1 = warn when a local colormap becomes necessary, 2 = already warned for this output,
// 0 = never (a colour reduction or a fixed colormap will deal with local colormaps).
extern int warn_local_colormaps;

// Forgets the local-colormap warning state, the once-per-process hint included (after an abort).
void reset_merge_state();
// haspixel = 0 for every colour (nothing for a null colormap).
void unmark_colors(Gif_Colormap* colormap);
// haspixel = 0 and pixel = 256 (no output slot yet) for every colour.
void unmark_colors_2(Gif_Colormap* colormap);
// The pixel values an image holds: present[v] becomes 1 for every value some pixel has, 0 for
// the others (256 entries). False, with present untouched, for an image without rows.
bool find_present_values(const Gif_Image* image, uint8_t* present);
// Marks in the image's colormap the colours its visible pixels use (haspixel bit 0) and its
// transparent index (bit 1), inside crop when given. Decodes an image without rows; with
// release_after those rows are released again. present (without a crop): the image's values as
// find_present_values gives them, used instead of its pixels, which are then not decoded.
void mark_used_colors(Gif_Stream* stream, Gif_Image* image, const Gt_Crop* crop, int release_after,
    const uint8_t* present = nullptr);
// Lowest index among the first count colours equal to color (red, green, blue), or -1.
int find_color_index(const Gif_Color* colors, int count, const Gif_Color* color);
// Gives every used colour of src (haspixel bit 0) a slot in dest, recorded in its pixel.
// Returns 1, or 0 when dest has no room (dest then keeps its previous colours in use).
int merge_colormap_if_possible(Gif_Colormap* dest, Gif_Colormap* src);
// Prepares src for merging into dest (which must have a global colormap): unmarks its colormaps,
// takes its loop count when dest has none, appends its end comments unless no_comments.
void merge_stream(Gif_Stream* dest, Gif_Stream* src, int no_comments);
// Appends a copy of every text of src to dest.
void merge_comments(Gif_Comment* dest, const Gif_Comment* src);
// Creates the output image for one source image in dest's colours (a local colormap when they
// do not fit), adds it to dest (which owns it) and returns it. copy_compressed lets an image
// whose colours map onto themselves keep its compressed bytes. present: the image's values as
// find_present_values gives them, so that its pixels need not be scanned for them.
Gif_Image* merge_image(Gif_Stream* dest, Gif_Stream* src, Gif_Image* image, int copy_compressed,
    const uint8_t* present = nullptr);

/* ---- support.cpp: frame sets and frame merging ----------------------------------------- */

// One frame record: a referenced source image and the requests to apply when it is output.
struct Gt_Frame {
    Gif_Stream* stream; // source stream, referenced
    Gif_Image* image; // source image, referenced
    int use; // > 0 output, 0 deleted, < 0 replaced by its nested set

    char* name; // name for the output image (owned)
    int no_name;
    Gif_Comment* comment; // comments to add before the output image (owned)
    int no_comments;

    // haspixel 0 keep, 255 none, 2 the index in pixel, 1 this colour. After merging: the frame's
    // background information (2 transparent, 1 a colour, 0 none).
    Gif_Color transparent;
    int interlacing; // -1 keep
    int left; // -1 keep
    int top;

    Gt_Crop* crop; // shared by the frames it applies to; not owned
    int delay; // -1 keep
    int disposal; // -1 keep

    Gt_Frameset* nest; // frames that replace this one (owned)
    int explode_by_name;

    int no_extensions; // do not copy the input's extensions
    Gif_Extension* extensions; // moved to the output before the image (owned until then)

    unsigned flip_horizontal : 1;
    unsigned flip_vertical : 1;
    unsigned : 3;
    unsigned position_is_offset : 1;
    unsigned total_crop : 1;

    int rotation; // 0 none, 1 = 90 degrees, 2 = 180, 3 = 270
    const char* source_file_name; // the file the frame came from (not owned)
};

struct Gt_Frameset {
    int count;
    int capacity;
    Gt_Frame* entries;
};

extern Gt_Frameset* frames; // the current frame set
extern Gt_Frame def_frame; // template for every new frame
extern Gt_Frame** merger; // the frames selected for one output
extern int nmerger;
extern int mergercap;

// Sets def_frame to the defaults: use 1, nothing to keep or change (-1 fields), no crop, no
// nest, no flips, no rotation, no source name. Its once-options are dropped without freeing.
void reset_def_frame();
// Empty frame set with room for max(capacity, 0) frames.
Gt_Frameset* new_frameset(int capacity);
// A frame copied from def_frame, with references to stream and image, appended (number < 0) or
// replacing frame number (the old one is released). def_frame's once-options pass to the frame.
Gt_Frame* add_frame(Gt_Frameset* set, int number, Gif_Stream* stream, Gif_Image* image);
// Releases frames first..last (last < 0: to the end); delete_all releases every frame and frees
// the set itself.
void blank_frameset(Gt_Frameset* set, int first, int last, int delete_all);
// Releases frames from..end and sets count = from.
void clear_frameset(Gt_Frameset* set, int from);
// Drops def_frame's name, comment and extensions (they belong to the frame that took them).
void clear_def_frame_once_options();
// The number of frames visit_gt_frameset would select from set[first..last] (last < 0: to the
// end), without its side effects.
int count_selected_frames(const Gt_Frameset* set, int first, int last);
// Appends the selected frames of set[first..last] to the merger list, nested sets first.
void visit_gt_frameset(Gt_Frameset* set, int first, int last);
// The size estimate of a merge (1 KiB units, plus one per frame) above which it is huge: the
// merged frames are then kept compressed between the stages, each decoded only while a stage
// works on it. 204800 (about 200 MiB of pixels); tests lower it to take that path with small
// inputs.
extern long huge_gif_units;
// Merges frames first..last (last < 0: to the end) into a new stream with one global colormap
// and returns it (the caller owns it), or null with an error when nothing is selected. huge is
// set when the frames are too large to keep decoded; the frames' references are released.
Gif_Stream* merge_frame_interval(Gt_Frameset* set, int first, int last, Gt_OutputData* output_data,
    int compress_immediately, int* huge);

/* ---- sorbex-quantize.cpp: linear colour, histogram and palette choice ------------------ */

// A colour in linear light: red, green, blue, each 0 (black) to 32767 (full intensity). Every
// colour distance of palette choice and mapping is measured on this scale.
struct kcolor {
    int32_t a[3];
};

// 8-bit sRGB component -> linear scale; and, for linear value i << 7, its sRGB value on the same
// 0..32767 scale (the first guess of the way back). Both follow the standard's curves, rounded
// half up.
extern const uint16_t srgb_to_linear[256];
extern const uint16_t linear_to_srgb[256];

inline kcolor kcolor_from_rgb8(int r, int g, int b)
{
    return kcolor { { srgb_to_linear[r], srgb_to_linear[g], srgb_to_linear[b] } };
}
inline kcolor kcolor_from_color(const Gif_Color& c)
{
    return kcolor_from_rgb8(c.red, c.green, c.blue);
}
// Back to 8 bits per component (each 0..32767): the table's guess, raised while the next 8-bit
// value's linear value is not above the component. Every kcolor_from_rgb8 result comes back
// unchanged. The scratch fields are 0.
Gif_Color kcolor_to_rgb8(kcolor k);
// Luminance on the linear scale: (306 r + 601 g + 117 b) >> 10.
inline int kc_luminance(const kcolor& k)
{
    return (306 * k.a[0] + 601 * k.a[1] + 117 * k.a[2]) >> 10;
}
// Squared distance in unsigned 32-bit arithmetic (at most 3 x 32767^2, which fits).
inline uint32_t kc_distance(const kcolor& x, const kcolor& y)
{
    uint32_t d = 0;
    for (int c = 0; c < 3; ++c) {
        int32_t e = x.a[c] - y.a[c];
        d += uint32_t(e * e);
    }
    return d;
}

// Kept for the driver's call order; the conversion is always the sRGB one whatever the arguments.
void kc_set_gamma(int type, double gamma);

// Counts the pixels of every distinct colour the stream shows. Returns a new array (release with
// free) of *nhist entries: when any pixel is transparent (or background of a transparent first
// frame), entry 0 has haspixel 255 and the transparent count; every other entry haspixel 1, a
// colour and its count in pixel. Images decoded for the count are released again; colormaps'
// haspixel/pixel fields are left as scratch.
Gif_Color* histogram(Gif_Stream* stream, int* nhist);

// The three palette algorithms. Each reorders (and may overwrite) hist, reads od->colormap_size,
// od->fixed_colormap (to silence the trivial-palette warning) and od->dither_type, and returns a
// new colormap of capacity 256 whose ncol colours are the palette (haspixel 0); the caller
// deletes it. A size outside 2..256 is a fatal error. The flat and blend variants are
// colormap_diversity with blend 0 and 1.
Gif_Colormap* colormap_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od, int blend);
Gif_Colormap* colormap_flat_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od);
Gif_Colormap* colormap_blend_diversity(Gif_Color* hist, int nhist, Gt_OutputData* od);
Gif_Colormap* colormap_median_cut(Gif_Color* hist, int nhist, Gt_OutputData* od);

/* ---- sorbex-quantize.cpp: colour mapping and dithering --------------------------------- */

// A small 3-d tree over palette colours for exact nearest-colour searches: the answer is always
// a nearest enabled item; among equally near colours, the first one the tree's walk meets
// (at every split the side of the target first), and of equal colours the lowest index.
struct kd3_item {
    kcolor k;
    int32_t link; // own index when enabled; the next disabled item's -(index) - 2, or -1
};
struct kd3_node {
    int32_t pivot; // split value; for a leaf, an item index or -1 (empty leaf)
    int32_t offset; // >= 1: the right child is that many nodes on; -1 for a leaf
};
struct kd3_neighbour {
    uint32_t dist; // squared distance
    int32_t index;
};
struct kd3_tree {
    kd3_node* tree; // null until kd3_build
    int32_t tree_capacity;
    int32_t disabled; // head of the disabled list: -1 empty, else -(index) - 2
    kd3_item* items;
    int32_t nitems;
    int32_t items_capacity;
    int32_t maxdepth;
    void (*transform)(kcolor*); // applied to every colour added and searched; may be null
    uint32_t* xradius; // per item, a quarter of the squared distance to its nearest other item
    // Items equal to an earlier one share its leaf: twin[i] is the next higher item of the same
    // colour, or -1. The search walks it so that a disabled colour's twin is still found.
    int32_t* twin;
    // With xradius: for each item, every other item by distance, nearest first.
    kd3_neighbour* neighbours;
};

// Replaces every component by the colour's luminance, so that a grey palette matches by
// luminance alone.
void kc_luminance_transform(kcolor* k);
// Puts each component on the sRGB scale (its 8-bit sRGB value times 128), so that a tree over
// transformed colours measures distances as differences of sRGB values.
void kc_srgb_transform(kcolor* k);

void kd3_init(kd3_tree* kd3, void (*transform)(kcolor*));
void kd3_cleanup(kd3_tree* kd3);
// Appends an already transformed colour; its item index is the number of items before it.
void kd3_add_transformed(kd3_tree* kd3, const kcolor* k);
// Converts, transforms and appends an 8-bit colour.
void kd3_add8g(kd3_tree* kd3, int r, int g, int b);
// Builds the search tree over the items added so far; called once.
void kd3_build(kd3_tree* kd3);
// Computes xradius and the neighbour lists (once; later calls do nothing).
void kd3_build_xradius(kd3_tree* kd3);
void kd3_disable(kd3_tree* kd3, int i);
void kd3_enable(kd3_tree* kd3, int i);
void kd3_enable_all(kd3_tree* kd3);
// Index of the nearest enabled item (ties settled by the walk, as above), -1 when none is enabled.
int kd3_closest_transformed(const kd3_tree* kd3, const kcolor* k);
// The same answer, found faster when guess (an item index, or -1) is near the colour.
int kd3_closest_transformed_from(const kd3_tree* kd3, const kcolor* k, int guess);
// The same answer again, by the neighbours of guess (an item index) when k is near it; needs
// kd3_build_xradius.
int kd3_closest_near(const kd3_tree* kd3, const kcolor* k, int guess);
int kd3_closest(const kd3_tree* kd3, kcolor k);
int kd3_closest8(const kd3_tree* kd3, int r, int g, int b);

// Maps every image onto new_cm (grown to capacity 256 in place; transparent colours may be
// appended; use counts end in its pixel fields), drops local colormaps and installs a copy of
// new_cm, sorted by use with unused colours cut, as the stream's global colormap.
void colormap_stream(Gif_Stream* stream, Gif_Colormap* new_cm, Gt_OutputData* od);
// Map one image into out (width x height bytes, display order) through its colormap image_cm,
// skipping transparent pixels, and count every output index in histogram[256].
void colormap_image_posterize(
    Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3, uint32_t* histogram);
void colormap_image_floyd_steinberg(
    Gif_Image* image, uint8_t* out, Gif_Colormap* image_cm, kd3_tree* kd3, uint32_t* histogram);

// Sets od->dither_type and od->dither_plan from a method name with optional numbers
// ("o8,3", "halftone,8,3"). Returns 0, or -1 for an unknown name (type then 0).
int set_dither_type(Gt_OutputData* od, const char* name);

/* ---- optimize.cpp: animation optimizer ------------------------------------------------- */

// What the optimizer decides for one frame in its first pass and uses in its second; kept in the
// frame's user_data in between.
struct Gif_OptData {
    uint16_t left; // the frame's new rectangle on the screen
    uint16_t top;
    uint16_t width;
    uint16_t height;
    uint8_t disposal; // the frame's new disposal (starts at 1)
    uint8_t* needed_colors; // per combined colour: 0 unused, 1 only where unchanged, 2 required
    uint16_t required_color_count; // colours the frame needs, its transparent slot included
    int32_t active_penalty; // weight while the global colormap is built
    int32_t uses_global; // 1 while the global colormap can still serve the frame
    int32_t global_penalty; // 3^k with k the smallest number such that 2^(k+1) covers the count
};

// Optimises the stream in place: each frame is cut to the pixels that change on screen, unchanged
// pixels may become transparent, disposals are rechosen, one global colormap serves as many frames
// as it can (the others get local ones) and redundant frames are merged. What a viewer sees does
// not change. optimizing: the level (1, 2 or 3) in its low 16 bits; 0x10000 keeps one-pixel
// frames. huge_stream non-zero: each frame's pixels are decoded only while they are needed.
// A frame needing more than 256 colours is a fatal error.
void optimize_fragments(Gif_Stream* stream, int optimizing, int huge_stream);
// A record with no needed colours and uses_global 1; the first pass fills the rest.
Gif_OptData* new_opt_data();
// Frees needed_colors and the record; accepts null.
void delete_opt_data(Gif_OptData* data);
// Adds src's colours that dst lacks to dst (entry 0 of dst is never matched) and stores in each
// src entry's pixel its index in dst. dst's capacity doubles as needed.
void colormap_combine(Gif_Colormap* dst, Gif_Colormap* src);

/* ---- sorbex.cpp: compression driver ---------------------------------------------------- */

// Option bits of pending_flags and applied_flags: which output options were given since the last
// flush, and which were applied since the last output.
enum : unsigned {
    OUTPUT_LOOPCOUNT = 0x1,
    OUTPUT_SCREEN = 0x2,
    OUTPUT_OPTIMIZE = 0x4,
    OUTPUT_NAME = 0x8,
    OUTPUT_COLORMAP_SIZE = 0x10,
    OUTPUT_DITHER = 0x20,
    OUTPUT_FIXED_COLORMAP = 0x40,
    OUTPUT_COLORMAP_METHOD = 0x80,
    OUTPUT_BACKGROUND = 0x100,
    OUTPUT_RESIZE = 0x400,
    OUTPUT_CONSERVE_MEMORY = 0x800,
    OUTPUT_GAMMA = 0x1000,
};

// One complete run: reads the GIF at input, reduces it to at most ncolors colours, optimises it
// and writes it to output. Returns 0 when no error was reported during the run, else 1 (a fatal
// error or an allocation failure included; the process stays up). Messages go to message_file.
// Not reentrant: one run at a time, from one thread at a time.
int compress(int ncolors, const char* input, const char* output);
// compress, writing the output to an open stream instead of a file it opens itself; output_name
// names it in messages. The stream is flushed, not closed. *written becomes 1 when a complete GIF
// reached the stream, else 0: the run had nothing to write (an input without images, one that
// could not be read or was refused), or the write failed, which is reported with the system's
// reason and counted. Returns as compress.
int compress_to_stream(
    int ncolors, const char* input, FILE* output, const char* output_name, int* written);

// Makes a run's palette from its merged stream (decoded or not, before any colour reduction):
// a new colormap of at most ncolors colours (at least 1) that the driver deletes after mapping
// every frame onto it, or null to take the adaptive palette after all. Must not throw.
typedef Gif_Colormap* (*Gt_PaletteMaker)(Gif_Stream* stream, int ncolors, void* user);
// compress, except that where the run would choose an adaptive palette, make(stream, n, user)
// chooses it instead (n: the requested size less a slot for transparency when the stream shows
// any). Everything else, messages and result included, is as in compress.
int compress_with_palette(
    int ncolors, const char* input, const char* output, Gt_PaletteMaker make, void* user);
// compress_to_stream with compress_with_palette's palette maker (null: none).
int compress_to_stream_with_palette(int ncolors, const char* input, FILE* output,
    const char* output_name, int* written, Gt_PaletteMaker make, void* user);

// Reads one input (null or "-" = standard input) and adds its images to frames; a file that
// cannot be opened or read is reported and adds nothing.
void input_stream(const char* path);
// Releases input; in batch and explode modes writes the output.
void input_done();
// Writes the output(s) of the current frame set (one file per frame in explode mode) and empties
// it.
void output_frames();
// Merges, post-processes and writes frames first..last (last -1 = to the end) to path (null =
// standard output).
void output_frame_range(const char* path, int first, int last);
// Marks an output option as given (its value is already in pending_output_data); giving it again
// before a flush warns "redundant %s option".
void give_output_option(unsigned bit);
// Applies the pending output options to active_output_data.
void flush_output_options();
// The reader's error handler while an input is read (user: the file name). Groups identical
// consecutive messages about one image and stops printing after ten groups.
void read_error_collector(int is_error, const char* message, int image_index, void* user);
// Decodes image into pixel rows as Gif_FullUncompressImage does and returns its result. image is
// an image of stream or, when source is given, a copy of source, an image of stream. The first
// time a run decodes an image of an input, the errors its data holds are reported like the
// reader's ("While reading '%s' frame #%d:"), so a damaged frame fails the run; later decodes,
// and images of streams that are not inputs, are silent.
int decode_input_image(Gif_Stream* stream, Gif_Image* image, const Gif_Image* source = nullptr);
// Forgets the inputs read and which of their images were decoded (when the frame set is emptied).
void forget_input_sources();
// For an image of an input that a Gt_DecodeAhead decoded: reports the messages its decoding met
// as decode_input_image does, once per run and image; nothing for other images or later calls.
void report_decoded_ahead(const Gif_Stream* stream, const Gif_Image* image,
    const std::vector<Gt_DecodeMessage>& messages);
