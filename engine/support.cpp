// Support of the compression pipeline: the output options record, the engine's messages and
// progress printing, the dying allocators, and the frame sets with the merger that turns the
// selected frames into one output stream.
//
// Messages are counted so the driver can tell a clean run from a failed one. A fatal error does
// not end the process here: the engine runs inside the desktop application, so it throws
// Gt_Abort up to run_engine_entry, which resets the process-wide state and reports failure.
// Outside an entry (a stand-alone use) it exits with status 1 as a command-line tool would.

#include "sorbex.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

/* ---- output options --------------------------------------------------------------------- */

static Gt_OutputData initial_output_data();
Gt_OutputData active_output_data = initial_output_data();
int mode = BLANK_MODE;
int nested_mode = BLANK_MODE;
const char* input_name = nullptr;
Gif_CompressInfo gif_write_info = { 0 };

void init_output_data(Gt_OutputData* od)
{
    od->output_name = nullptr;
    od->current_output_name = nullptr;
    od->screen_width = od->screen_height = -1;
    od->background = Gif_Color {};
    od->loopcount = -2;
    od->colormap_size = 0;
    od->fixed_colormap = nullptr;
    od->colormap_algorithm = 0;
    od->dither_type = 0;
    od->dither_plan = nullptr;
    od->match_srgb = 0;
    od->colormap_gamma_type = 0;
    od->colormap_gamma = 2.2;
    od->optimizing = 0;
    od->scaling = 0;
    od->resize_width = od->resize_height = 0;
    od->scale_x = od->scale_y = 0;
    od->conserve_memory = 0;
}

// The active options hold a run's starting values before any driver has set them.
static Gt_OutputData initial_output_data()
{
    Gt_OutputData od;
    init_output_data(&od);
    return od;
}

/* ---- messages ----------------------------------------------------------------------------- */

const char* program_name = "sorbex";
int error_count = 0;
int no_warnings = 0;
int verbosing = 0;
FILE* message_file = nullptr;

static char* context_name; // file of the last message that carried a file context (owned)
static int header_printed; // a "While processing" header has just been printed
static int progress_column; // length of the pending progress line; 0 = none

static FILE* sink() { return message_file ? message_file : stderr; }

// Copies text into a printf pattern at out, doubling every '%' so that a file name stays a
// string of characters; returns the end.
static char* append_literal(char* out, const char* text)
{
    for (; *text; ++text) {
        if (*text == '%')
            *out++ = '%';
        *out++ = *text;
    }
    return out;
}

void report_message(int context, int level, const char* format, va_list args)
{
    const char* name;
    if (mode == EXPLODING && active_output_data.current_output_name)
        name = active_output_data.current_output_name;
    else if (input_name)
        name = input_name;
    else
        name = "<stdin>";

    // A suppressed warning or context line prints nothing at all, not even a header: the
    // header belongs to the first message that is really printed about the file.
    if (level <= 1 && no_warnings)
        return;

    const char* prefix = program_name;
    const char* indent = "";
    if (context_name && strcmp(context_name, name) != 0) {
        free(context_name);
        context_name = nullptr;
    }
    // A message about the file's own contents starts with the file's name. Only a header that
    // already named the file (modes other than merge) makes the name redundant; in merge mode
    // an earlier message about the same file printed no header, so the name is still needed.
    bool merging = mode == MERGING || nested_mode == MERGING;
    if (context == 2 && (!context_name || merging)) {
        prefix = name;
    } else if (context != 0 && !context_name) {
        if (mode != MERGING && nested_mode != MERGING) {
            verbose_endline();
            fprintf(sink(), "%s: While processing '%s':\n", program_name, name);
            prefix = "";
            indent = "  ";
            header_printed = 1;
        }
        context_name = strdup(name);
    } else if (level == 0 && header_printed) {
        prefix = "";
        indent = "  ";
    } else {
        header_printed = 0;
    }

    if (level == 3 || level == 2)
        ++error_count;
    verbose_endline();

    const char* colon = *prefix ? ":" : "";
    const char* label = level == 3 ? " fatal error: " : level == 1 ? " warning: " : " ";
    size_t head_length = strlen(prefix) + strlen(colon) + strlen(indent) + strlen(label);

    FILE* f = sink();
    if (strlen(format) + head_length + 3 > 1023) {
        // The three-step form: nothing is cut short however long the message is.
        fputs(prefix, f);
        fputs(colon, f);
        fputs(indent, f);
        fputs(label, f);
        vfprintf(f, format, args);
        fputc('\n', f);
    } else {
        // Everything fits in 1023 characters, so twice that covers a prefix of nothing but '%'.
        char pattern[2048 + 8];
        char* end = append_literal(pattern, prefix);
        end = stpcpy(end, colon);
        end = stpcpy(end, indent);
        end = stpcpy(end, label);
        end = stpcpy(end, format);
        stpcpy(end, "\n");
        vfprintf(f, pattern, args);
    }
    fflush(f);
}

void error(int context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_message(context, 2, format, args);
    va_end(args);
}

void warning(int context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_message(context, 1, format, args);
    va_end(args);
}

void warncontext(int context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_message(context, 0, format, args);
    va_end(args);
}

int engine_entry_depth = 0;

[[noreturn]] static void abort_run()
{
    if (engine_entry_depth > 0)
        throw Gt_Abort { 1 };
    exit(1);
}

void fatal_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_message(0, 3, format, args);
    va_end(args);
    abort_run();
}

/* ---- progress ----------------------------------------------------------------------------- */

void verbose_open(char open, const char* text)
{
    if (!verbosing)
        return;
    int length = static_cast<int>(strlen(text));
    if (progress_column > 0) {
        if (progress_column + length + 3 < 80) {
            fputc(' ', sink());
            ++progress_column;
        } else {
            fputc('\n', sink());
            progress_column = 0;
        }
    }
    fprintf(sink(), "%c%s", open, text);
    progress_column += length + 1;
}

void verbose_close(char close)
{
    if (!verbosing)
        return;
    fputc(close, sink());
    ++progress_column;
}

void verbose_endline()
{
    if (progress_column > 0) {
        fputc('\n', sink());
        fflush(sink());
        progress_column = 0;
    }
}

Gt_ProgressHook progress_hook = nullptr;
void* progress_user = nullptr;
static long progress_done; // steps done of progress_total
static long progress_total; // 0 = no count running

static void report_progress()
{
    if (progress_hook)
        progress_hook(progress_done, progress_total, progress_user);
}

void progress_begin(long total)
{
    progress_total = std::max(total, 1L);
    progress_done = 0;
    report_progress();
}

void progress_reach(long done)
{
    if (progress_total == 0)
        return;
    done = std::min(done, progress_total - 1);
    if (done > progress_done) {
        progress_done = done;
        report_progress();
    }
}

void progress_advance(long steps) { progress_reach(progress_done + steps); }

void progress_end()
{
    if (progress_total == 0)
        return;
    progress_done = progress_total;
    report_progress();
    progress_total = 0;
}

namespace sorbex {
const char* strerror(int errnum)
{
    // strerrorname_np knows exactly the numbers of the system's table; ::strerror would invent
    // an "Unknown error" text for the rest.
    if (!strerrorname_np(errnum))
        return "bad error number";
    return ::strerror(errnum);
}
}

/* ---- allocation --------------------------------------------------------------------------- */

void out_of_memory(size_t size, const char* file, int line)
{
    fprintf(sink(), "Out of memory! (wanted %lu at %s:%d)\n", static_cast<unsigned long>(size),
        file, line);
    fflush(sink());
    abort_run();
}

void* fail_die_malloc(size_t size, const char* file, int line)
{
    void* p = malloc(size);
    if (!p && size)
        out_of_memory(size, file, line);
    return p;
}

void* fail_die_realloc(void* pointer, size_t size, const char* file, int line)
{
    void* p = pointer ? realloc(pointer, size) : malloc(size);
    if (!p && size)
        out_of_memory(size, file, line);
    return p;
}

/* ---- frame sets --------------------------------------------------------------------------- */

Gt_Frameset* frames = nullptr;
static Gt_Frame default_frame();
Gt_Frame def_frame = default_frame();
Gt_Frame** merger = nullptr;
int nmerger = 0;
int mergercap = 0;

// Once-per-process context lines of the background choice.
static int irrelevant_background_context_printed;
static int conflicting_background_context_printed;

static Gt_Frame default_frame()
{
    Gt_Frame frame {};
    frame.use = 1;
    frame.interlacing = -1;
    frame.left = frame.top = -1;
    frame.delay = frame.disposal = -1;
    return frame;
}

void reset_def_frame() { def_frame = default_frame(); }

Gt_Frameset* new_frameset(int capacity)
{
    capacity = capacity > 0 ? capacity : 0;
    Gt_Frame* entries = capacity ? Gt_NEW(Gt_Frame, capacity) : nullptr;
    Gt_Frameset* set = static_cast<Gt_Frameset*>(malloc(sizeof(Gt_Frameset)));
    if (!set) {
        free(entries);
        out_of_memory(sizeof(Gt_Frameset), __FILE__, __LINE__);
    }
    set->count = 0;
    set->capacity = capacity;
    set->entries = entries;
    return set;
}

static void delete_extension_list(Gif_Extension* extension)
{
    while (extension) {
        Gif_Extension* next = extension->next;
        extension->next = nullptr;
        Gif_DeleteExtension(extension);
        extension = next;
    }
}

// Drops everything a frame holds and leaves it empty, so a second release does nothing.
static void release_frame(Gt_Frame* frame)
{
    if (frame->image && frame->image->refcount > 1)
        --frame->image->refcount;
    Gif_DeleteStream(frame->stream);
    Gif_DeleteComment(frame->comment);
    free(frame->name);
    delete_extension_list(frame->extensions);
    if (frame->nest)
        blank_frameset(frame->nest, 0, 0, 1);
    frame->stream = nullptr;
    frame->image = nullptr;
    frame->comment = nullptr;
    frame->name = nullptr;
    frame->extensions = nullptr;
    frame->nest = nullptr;
}

Gt_Frame* add_frame(Gt_Frameset* set, int number, Gif_Stream* stream, Gif_Image* image)
{
    if (number < 0) {
        if (set->count >= set->capacity) {
            int capacity = set->capacity ? set->capacity * 2 : 2;
            set->entries = Gt_RENEW(set->entries, Gt_Frame, capacity);
            set->capacity = capacity;
        }
        number = set->count++;
        ++stream->refcount;
        ++image->refcount;
    } else {
        assert(number < set->count);
        // Referenced before the old frame lets go: it may hold the last reference to this
        // very stream.
        ++stream->refcount;
        ++image->refcount;
        release_frame(&set->entries[number]);
    }
    Gt_Frame* frame = &set->entries[number];
    *frame = def_frame;
    frame->stream = stream;
    frame->image = image;
    clear_def_frame_once_options();
    return frame;
}

void blank_frameset(Gt_Frameset* set, int first, int last, int delete_all)
{
    if (!set)
        return;
    if (delete_all)
        first = 0;
    if (last < 0 || delete_all || last >= set->count)
        last = set->count - 1;
    for (int i = first < 0 ? 0 : first; i <= last; ++i)
        release_frame(&set->entries[i]);
    if (delete_all) {
        free(set->entries);
        free(set);
    }
}

void clear_frameset(Gt_Frameset* set, int from)
{
    if (!set || from >= set->count)
        return;
    blank_frameset(set, from, -1, 0);
    set->count = from < 0 ? 0 : from;
}

void clear_def_frame_once_options()
{
    def_frame.name = nullptr;
    def_frame.comment = nullptr;
    def_frame.extensions = nullptr;
}

static void append_to_merger(Gt_Frame* frame)
{
    if (nmerger >= mergercap) {
        int capacity = mergercap ? mergercap * 2 : 16;
        merger = Gt_RENEW(merger, Gt_Frame*, capacity);
        mergercap = capacity;
    }
    merger[nmerger++] = frame;
}

void visit_gt_frameset(Gt_Frameset* set, int first, int last)
{
    assert(first >= 0 && last < set->count);
    for (int i = first < 0 ? 0 : first; i <= last && i < set->count; ++i) {
        Gt_Frame* frame = &set->entries[i];
        if (frame->nest && frame->nest->count > 0) {
            if (frame->use < 0 && frame->nest->count == 1 && frame->image) {
                // A single replacement frame keeps the timing and name of what it replaces.
                Gt_Frame* inner = &frame->nest->entries[0];
                if (inner->delay < 0)
                    inner->delay = frame->image->delay;
                if (inner->disposal < 0)
                    inner->disposal = frame->image->disposal;
                if (!inner->name && !inner->no_name && frame->image->name)
                    inner->name = Gif_CopyString(frame->image->name);
            }
            visit_gt_frameset(frame->nest, 0, frame->nest->count - 1);
        }
        // A frame merged before has given up its image; there is nothing left to output.
        if (frame->use > 0 && frame->image)
            append_to_merger(frame);
    }
}

int count_selected_frames(const Gt_Frameset* set, int first, int last)
{
    if (!set)
        return 0;
    if (last < 0 || last >= set->count)
        last = set->count - 1;
    int count = 0;
    for (int i = std::max(first, 0); i <= last; ++i) {
        const Gt_Frame* frame = &set->entries[i];
        if (frame->nest && frame->nest->count > 0)
            count += count_selected_frames(frame->nest, 0, -1);
        if (frame->use > 0 && frame->image)
            ++count;
    }
    return count;
}

/* ---- frame merging ------------------------------------------------------------------------ */

// Deletes the stream or image it holds when the merge is left early, by an abort included.
struct stream_holder {
    Gif_Stream* stream;
    ~stream_holder() { Gif_DeleteStream(stream); }
};
struct image_holder {
    Gif_Image* image;
    ~image_holder() { Gif_DeleteImage(image); }
};

static Gt_Crop* resolved_crop(const Gt_Frame* frame)
{
    return frame->crop && frame->crop->status == 1 ? frame->crop : nullptr;
}

static Gif_Colormap* image_colormap(const Gif_Stream* stream, const Gif_Image* image)
{
    return image->local ? image->local : stream->global;
}

// Sets the image's transparent index as the frame asks; report prints the request's errors.
static void apply_transparency_request(
    const Gt_Frame* frame, Gif_Image* image, const Gif_Colormap* colormap, int report)
{
    const Gif_Color& request = frame->transparent;
    int ncol = colormap ? colormap->ncol : 0;
    if (request.haspixel == 255) {
        image->transparent = -1;
    } else if (request.haspixel == 2) {
        if (request.pixel < static_cast<uint32_t>(ncol)) {
            image->transparent = static_cast<int16_t>(request.pixel);
        } else {
            if (report)
                error(0, "%s color out of range", "transparent");
            image->transparent = -1;
        }
    } else if (request.haspixel == 1) {
        int index = colormap ? find_color_index(colormap->colors, ncol, &request) : -1;
        if (index < 0 && report)
            error(2, "%s color not in colormap", "transparent");
        image->transparent = static_cast<int16_t>(index);
    }
}

// Size of the selected frames in units of 1 KiB (plus one per frame) and the limit above which
// the merged output is kept compressed to save memory.
long huge_gif_units = 204800;

static long merger_size_estimate()
{
    long units = 0;
    for (int i = 0; i < nmerger; ++i) {
        const Gif_Image* image = merger[i]->image;
        units += static_cast<long>(image->width) * image->height / 1024 + 1;
    }
    return units;
}

struct rect {
    int left, top, right, bottom;
};

static void grow_rect(rect* r, int left, int top, int right, int bottom, int* empty)
{
    if (*empty) {
        *r = rect { left, top, right, bottom };
        *empty = 0;
        return;
    }
    r->left = std::min(r->left, left);
    r->top = std::min(r->top, top);
    r->right = std::max(r->right, right);
    r->bottom = std::max(r->bottom, bottom);
}

// Shrinks a resolved crop to the box of pixels that are not transparent, over every frame
// sharing it; an image without transparency counts whole.
static void crop_to_opaque_pixels(Gt_Crop* crop)
{
    rect box {};
    int empty = 1;
    for (int i = 0; i < nmerger; ++i) {
        Gt_Frame* frame = merger[i];
        if (frame->crop != crop)
            continue;
        Gif_Image* image = frame->image;
        if (image->transparent < 0) {
            grow_rect(&box, image->left, image->top, image->left + image->width,
                image->top + image->height, &empty);
            continue;
        }
        decode_input_image(frame->stream, image);
        if (!image->rows)
            continue;
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x)
                if (image->rows[y][x] != image->transparent)
                    grow_rect(&box, image->left + x, image->top + y, image->left + x + 1,
                        image->top + y + 1, &empty);
    }
    if (!empty) {
        box.left = std::max(box.left, crop->x);
        box.top = std::max(box.top, crop->y);
        box.right = std::min(box.right, crop->x + crop->w);
        box.bottom = std::min(box.bottom, crop->y + crop->h);
    }
    if (empty || box.left >= box.right || box.top >= box.bottom) {
        crop->w = crop->h = 0;
    } else {
        crop->x = box.left;
        crop->y = box.top;
        crop->w = box.right - box.left;
        crop->h = box.bottom - box.top;
    }
    crop->left_offset = crop->x;
    crop->top_offset = crop->y;
}

// Resolves a crop request against the frames sharing it: their image rectangles, or their
// inputs' screens when several frames share it.
static void resolve_crop(Gt_Crop* crop)
{
    int sharing = 0;
    for (int i = 0; i < nmerger; ++i)
        sharing += merger[i]->crop == crop;
    rect ref {};
    int empty = 1;
    for (int i = 0; i < nmerger; ++i) {
        const Gt_Frame* frame = merger[i];
        if (frame->crop != crop)
            continue;
        if (sharing > 1)
            grow_rect(
                &ref, 0, 0, frame->stream->screen_width, frame->stream->screen_height, &empty);
        else
            grow_rect(&ref, frame->image->left, frame->image->top,
                frame->image->left + frame->image->width, frame->image->top + frame->image->height,
                &empty);
    }

    crop->x = ref.left + crop->spec_x;
    crop->y = ref.top + crop->spec_y;
    crop->w = crop->spec_w > 0 ? crop->spec_w : ref.right - crop->x + crop->spec_w;
    crop->h = crop->spec_h > 0 ? crop->spec_h : ref.bottom - crop->y + crop->spec_h;
    // The cropped area becomes the output's origin.
    crop->left_offset = crop->x;
    crop->top_offset = crop->y;
    if (crop->x < 0 || crop->y < 0 || crop->w < 1 || crop->h < 1 || crop->x < ref.left
        || crop->y < ref.top || crop->x + crop->w > ref.right || crop->y + crop->h > ref.bottom) {
        error(1, "cropping dimensions don't fit image");
        crop->status = 2;
        return;
    }
    crop->status = 1;
    if (crop->crop_transparency)
        crop_to_opaque_pixels(crop);
}

// Step 9a: the input's extensions that stood before the image, then the frame's own.
static void add_frame_extensions(Gif_Stream* dest, Gt_Frame* frame, int image_index)
{
    int position = dest->nimages;
    if (!frame->no_extensions) {
        for (Gif_Extension* e = frame->stream->extensions; e; e = e->next) {
            if (e->position != image_index)
                continue;
            Gif_Extension* copy = Gif_NewExtension(e->kind, e->app_name);
            if (!copy)
                out_of_memory(sizeof(Gif_Extension), __FILE__, __LINE__);
            copy->kind = e->kind;
            // In the output before its data is copied, so that an aborted copy is freed with it.
            Gif_AddExtension(dest, copy, position);
            if (e->length) {
                copy->data = Gt_NEW(uint8_t, e->length);
                memcpy(copy->data, e->data, e->length);
                copy->free_data = free;
            }
            copy->length = e->length;
        }
    }
    Gif_Extension* e = frame->extensions;
    frame->extensions = nullptr;
    while (e) {
        Gif_Extension* next = e->next;
        e->next = nullptr;
        if (!Gif_AddExtension(dest, e, position))
            Gif_DeleteExtension(e);
        e = next;
    }
}

static void append_comment(Gif_Comment** dest, const Gif_Comment* src)
{
    if (!src || src->count == 0)
        return;
    if (!*dest) {
        *dest = Gif_NewComment();
        if (!*dest)
            out_of_memory(sizeof(Gif_Comment), __FILE__, __LINE__);
    }
    merge_comments(*dest, src);
}

// Step 9b for a frame cropped away entirely: its comments go to the next frame, its time to the
// previous output image.
static void drop_total_crop(Gif_Stream* dest, int i, Gif_Image* source)
{
    Gt_Frame* frame = merger[i];
    if (i + 1 < nmerger) {
        Gt_Frame* next = merger[i + 1];
        if (!frame->no_comments)
            append_comment(&next->comment, source->comment);
        append_comment(&next->comment, frame->comment);
    }
    Gif_DeleteComment(frame->comment);
    frame->comment = nullptr;
    if (dest->nimages > 0) {
        Gif_Image* previous = dest->images[dest->nimages - 1];
        int delay = frame->delay >= 0 ? frame->delay : source->delay;
        previous->delay = static_cast<uint16_t>(std::min(previous->delay + delay, 65535));
    }
    frame->total_crop = 1;
}

// Steps 9e and 9f: flips, rotation and the frame's own requests on the output image.
static void apply_frame_requests(Gif_Stream* dest, Gt_Frame* frame, Gif_Image* out)
{
    int W = frame->stream->screen_width, H = frame->stream->screen_height;
    if (frame->flip_horizontal)
        flip_image(out, W, H, 0);
    if (frame->flip_vertical)
        flip_image(out, W, H, 1);
    if (frame->rotation == 1 || frame->rotation == 3) {
        rotate_image(out, W, H, frame->rotation);
        std::swap(W, H);
    } else if (frame->rotation == 2) {
        flip_image(out, W, H, 0);
        flip_image(out, W, H, 1);
    }
    dest->screen_width = static_cast<uint16_t>(std::max<int>(dest->screen_width, W));
    dest->screen_height = static_cast<uint16_t>(std::max<int>(dest->screen_height, H));

    if (frame->no_name) {
        free(out->name);
        out->name = nullptr;
    } else if (frame->name) {
        free(out->name);
        out->name = Gif_CopyString(frame->name);
    }
    if (frame->no_comments) {
        Gif_DeleteComment(out->comment);
        out->comment = nullptr;
    }
    append_comment(&out->comment, frame->comment);
    if (frame->interlacing >= 0)
        out->interlace = static_cast<uint8_t>(frame->interlacing);
    if (frame->left >= 0)
        out->left
            = static_cast<uint16_t>(frame->left + (frame->position_is_offset ? out->left : 0));
    if (frame->top >= 0)
        out->top = static_cast<uint16_t>(frame->top + (frame->position_is_offset ? out->top : 0));
    if (frame->delay >= 0)
        out->delay = static_cast<uint16_t>(frame->delay);
    if (frame->disposal >= 0)
        out->disposal = static_cast<uint8_t>(frame->disposal);
}

// Step 9g: keep the output image in one form only, as the memory policy asks. Encodings run
// behind the merge on helper threads.
static void settle_image_data(Gt_EncodeQueue* encoding, Gif_Image* out, int compress_immediately)
{
    if (out->rows) {
        if (compress_immediately > 0) {
            encoding->push(Gt_EncodeJob { out, { nullptr, nullptr, nullptr }, 0, false });
        } else {
            Gif_ReleaseCompressedImage(out);
        }
    } else if (compress_immediately < 1) {
        Gif_FullUncompressImage(out, nullptr, nullptr);
        Gif_ReleaseCompressedImage(out);
    }
}

// Step 9h: what the input says about the background, kept in the frame's transparent field.
static void record_background_info(Gt_Frame* frame)
{
    const Gif_Stream* stream = frame->stream;
    if (stream->nimages > 0 && stream->images[0]->transparent >= 0) {
        frame->transparent = Gif_Color {};
        frame->transparent.haspixel = 2;
    } else if (stream->global && stream->background < stream->global->ncol) {
        frame->transparent = stream->global->colors[stream->background];
        frame->transparent.haspixel = 1;
    } else {
        frame->transparent = Gif_Color {};
    }
}

// Step 9i: the frame gives up its references; an image nobody else holds drops its data.
static void release_frame_sources(Gt_Frame* frame)
{
    Gif_Image* image = frame->image;
    assert(image->refcount > 1);
    if (image->refcount > 1) {
        --image->refcount;
        if (image->refcount == 1) {
            Gif_ReleaseUncompressedImage(image);
            Gif_ReleaseCompressedImage(image);
        }
    }
    Gif_DeleteStream(frame->stream);
    frame->stream = nullptr;
    frame->image = nullptr;
}

// The pixel values of one frame's image, found on a helper thread as it is decoded.
struct present_values {
    uint8_t values[256];
    bool known;
};

// Step 9 for one frame.
static void merge_one_frame(Gif_Stream* dest, int i, int will_modify, int compress_immediately,
    Gt_DecodeAhead* decoding, const present_values* present, Gt_EncodeQueue* encoding)
{
    Gt_Frame* frame = merger[i];
    Gif_Stream* stream = frame->stream;
    Gif_Image* source = frame->image;
    int image_index = Gif_ImageNumber(stream, source);
    Gt_Crop* crop = resolved_crop(frame);

    add_frame_extensions(dest, frame, image_index);

    // A source decoded ahead is decoded in place, as below, and says what its data held.
    if (decoding->take(i))
        report_decoded_ahead(stream, source, decoding->take_messages(i));
    const uint8_t* values = !crop && present->known ? present->values : nullptr;
    image_holder cropped { nullptr };
    Gif_Image* work = source;
    int total_crop = 0;
    if (crop) {
        cropped.image = Gif_CopyImage(source);
        if (!cropped.image)
            out_of_memory(sizeof(Gif_Image), __FILE__, __LINE__);
        work = cropped.image;
        decode_input_image(stream, work, source);
        Gif_ReleaseCompressedImage(work);
        // Zero-delay frames are kept as one transparent pixel: players treat a zero delay as a
        // short pause, so dropping the frame would change the timing.
        int delay = frame->delay >= 0 ? frame->delay : source->delay;
        int keep_empty = dest->nimages == 0 || delay == 0;
        if (!crop_image(work, crop, keep_empty)) {
            drop_total_crop(dest, i, source);
            total_crop = 1;
        }
    } else {
        decode_input_image(stream, source);
    }

    if (!total_crop) {
        int saved_transparent = source->transparent;
        apply_transparency_request(frame, work, image_colormap(stream, work), 1);
        int copy_compressed = will_modify;
        // An output kept decoded would decode a copy of the bytes to the very rows at hand.
        if (frame->interlacing >= 0 || frame->flip_horizontal || frame->flip_vertical
            || frame->rotation || (compress_immediately < 1 && work->rows))
            copy_compressed = 0;
        Gif_Image* out = merge_image(dest, stream, work, copy_compressed, values);
        source->transparent = static_cast<int16_t>(saved_transparent);
        apply_frame_requests(dest, frame, out);
        settle_image_data(encoding, out, compress_immediately);
    }

    record_background_info(frame);
    release_frame_sources(frame);
}

// Step 10: frames sharing one crop make an output whose screen is the crop.
static void fit_screen_to_crop(Gif_Stream* dest, const Gt_Crop* crop)
{
    int min_left = 65535, min_top = 65535;
    for (int i = 0; i < dest->nimages; ++i) {
        min_left = std::min<int>(min_left, dest->images[i]->left);
        min_top = std::min<int>(min_top, dest->images[i]->top);
    }
    for (int i = 0; i < dest->nimages; ++i) {
        dest->images[i]->left = static_cast<uint16_t>(dest->images[i]->left - min_left);
        dest->images[i]->top = static_cast<uint16_t>(dest->images[i]->top - min_top);
    }
    if (crop->crop_transparency) {
        dest->screen_width = dest->screen_height = 0;
    } else {
        dest->screen_width = static_cast<uint16_t>(std::max(crop->w, 0));
        dest->screen_height = static_cast<uint16_t>(std::max(crop->h, 0));
    }
}

static int lookup_background(const Gif_Stream* dest, const Gif_Color* color)
{
    int index = find_color_index(dest->global->colors, dest->global->ncol, color);
    if (index < 0) {
        error(2, "%s color not in colormap", "background");
        index = 0;
    }
    return index;
}

static void warn_conflicting_backgrounds()
{
    warning(1, "input images have conflicting background colors");
    if (!conflicting_background_context_printed)
        warncontext(1, "(This means some animation frames may appear incorrect.)");
    conflicting_background_context_printed = 1;
}

// Step 12 without a request: the background that frames disposed to background (and a first
// image smaller than the screen) need, as their inputs describe it.
static int automatic_background(const Gif_Stream* dest)
{
    int want_transparent = 0, have_color = 0, conflict = 0;
    Gif_Color chosen {};
    int out_index = 0;
    for (int i = 0; i < nmerger && out_index < dest->nimages; ++i) {
        const Gt_Frame* frame = merger[i];
        if (frame->total_crop)
            continue;
        const Gif_Image* image = dest->images[out_index++];
        bool covers_screen = image->left == 0 && image->top == 0
            && image->width == dest->screen_width && image->height == dest->screen_height;
        if (image->disposal != 2 && !(out_index == 1 && !covers_screen))
            continue;
        int info = frame->transparent.haspixel;
        if (info == 2) {
            if (have_color)
                conflict = 1;
            want_transparent = 1;
        } else if (want_transparent) {
            conflict = 1;
        } else if (info == 1) {
            if (!have_color) {
                chosen = frame->transparent;
                have_color = 1;
            } else if (!Gif_ColorEq(chosen, frame->transparent)) {
                conflict = 1;
            }
        }
    }
    if (conflict || (want_transparent && dest->nimages > 0 && dest->images[0]->transparent < 0))
        warn_conflicting_backgrounds();
    return have_color ? lookup_background(dest, &chosen) : 0;
}

static void choose_background(Gif_Stream* dest, const Gt_OutputData* output_data)
{
    const Gif_Color& request = output_data->background;
    if (request.haspixel == 2) {
        if (request.pixel < static_cast<uint32_t>(dest->global->ncol)) {
            dest->background = static_cast<uint8_t>(request.pixel);
        } else {
            error(0, "%s color out of range", "background");
            dest->background = 0;
        }
    } else if (request.haspixel == 1) {
        if (dest->nimages > 0 && dest->images[0]->transparent >= 0) {
            warning(1, "irrelevant background color");
            if (!irrelevant_background_context_printed) {
                warncontext(1, "(The background will appear transparent because");
                warncontext(1, "the first image contains transparency.)");
            }
            irrelevant_background_context_printed = 1;
        }
        dest->background = static_cast<uint8_t>(lookup_background(dest, &request));
    } else {
        dest->background = static_cast<uint8_t>(automatic_background(dest));
    }
}

Gif_Stream* merge_frame_interval(Gt_Frameset* set, int first, int last, Gt_OutputData* output_data,
    int compress_immediately, int* huge)
{
    stream_holder output { Gif_NewStream() };
    Gif_Stream* dest = output.stream;
    if (!dest || !(dest->global = Gif_NewFullColormap(0, 256)))
        out_of_memory(256 * sizeof(Gif_Color), __FILE__, __LINE__);
    memset(dest->global->colors, 0, 256 * sizeof(Gif_Color));
    dest->global->refcount = 1;
    if (last < 0)
        last = set->count - 1;

    nmerger = 0;
    if (first >= 0 && first <= last)
        visit_gt_frameset(set, first, last);
    if (nmerger == 0) {
        error(1, "empty output GIF not written");
        return nullptr;
    }

    *huge = merger_size_estimate() > huge_gif_units;
    if (*huge && compress_immediately == 0) {
        warning(1, "huge GIF, conserving memory (processing may take a while)");
        compress_immediately = 1;
    }

    for (int i = 0; i < nmerger; ++i)
        merger[i]->stream->user_flags = 1;
    for (int i = 0; i < nmerger; ++i) {
        Gt_Frame* frame = merger[i];
        if (frame->stream->user_flags == 1) {
            Gif_CalculateScreenSize(frame->stream, 0);
            merge_stream(dest, frame->stream, frame->no_comments);
            frame->stream->user_flags = 0;
        }
        unmark_colors_2(frame->image->local);
    }

    int will_modify = output_data->colormap_size > 0 || output_data->fixed_colormap
        || (output_data->optimizing & 0xFFFF) || output_data->scaling > 0;
    bool any_crop = false;
    for (int i = 0; i < nmerger; ++i)
        if (merger[i]->crop) {
            any_crop = true;
            merger[i]->crop->status = 0;
        }
    if (any_crop) {
        will_modify = 0;
        for (int i = 0; i < nmerger; ++i)
            if (merger[i]->crop && merger[i]->crop->status == 0)
                resolve_crop(merger[i]->crop);
    }

    // Helpers decode the frames ahead of the two loops below. The first time they also find the
    // values each frame holds, which is all the marking and much of the merging want of the
    // pixels; a frame decoded again for the merge holds the same values.
    std::vector<Gif_Image*> sources(static_cast<size_t>(nmerger));
    for (int i = 0; i < nmerger; ++i)
        sources[static_cast<size_t>(i)] = merger[i]->image;
    std::vector<present_values> present(static_cast<size_t>(nmerger));
    {
        // A huge output releases each frame again, as the marking itself would; otherwise the
        // frames stay decoded for the merge.
        Gt_DecodeAhead decoding(sources.data(), nmerger, compress_immediately != 0,
            [&present](int k, const Gif_Image* image) {
                present_values& p = present[static_cast<size_t>(k)];
                p.known = find_present_values(image, p.values);
            });
        for (int i = 0; i < nmerger; ++i) {
            Gt_Frame* frame = merger[i];
            Gif_Image* image = frame->image;
            const bool decoded_ahead = decoding.take(i);
            if (decoded_ahead)
                report_decoded_ahead(frame->stream, image, decoding.take_messages(i));
            const present_values& p = present[static_cast<size_t>(i)];
            int saved_transparent = image->transparent;
            apply_transparency_request(frame, image, image_colormap(frame->stream, image), 0);
            mark_used_colors(frame->stream, image, resolved_crop(frame), compress_immediately,
                p.known ? p.values : nullptr);
            image->transparent = static_cast<int16_t>(saved_transparent);
            if (decoded_ahead && compress_immediately)
                Gif_ReleaseUncompressedImage(image);
            progress_advance(1);
        }
    }

    if (output_data->loopcount >= -1)
        dest->loopcount = output_data->loopcount;
    dest->screen_width = dest->screen_height = 0;

    {
        // Declared after the output, so that an abort stops the helpers before it is freed.
        Gt_EncodeQueue encoding(dest, gif_write_info);
        Gt_DecodeAhead decoding(sources.data(), nmerger, true);
        for (int i = 0; i < nmerger; ++i) {
            merge_one_frame(dest, i, will_modify, compress_immediately, &decoding,
                &present[static_cast<size_t>(i)], &encoding);
            progress_advance(1);
        }
        encoding.finish();
    }

    // A crop that failed to resolve is ignored here as everywhere else.
    Gt_Crop* shared_crop = resolved_crop(merger[0]);
    if (shared_crop && shared_crop == merger[nmerger - 1]->crop)
        fit_screen_to_crop(dest, shared_crop);

    if (output_data->screen_width >= 0)
        dest->screen_width = static_cast<uint16_t>(output_data->screen_width);
    if (output_data->screen_height >= 0)
        dest->screen_height = static_cast<uint16_t>(output_data->screen_height);
    Gif_CalculateScreenSize(dest, 0);

    choose_background(dest, output_data);

    output.stream = nullptr;
    return dest;
}

/* ---- unwinding ---------------------------------------------------------------------------- */

void reset_engine_state()
{
    error_count = 0;
    free(context_name);
    context_name = nullptr;
    header_printed = 0;
    progress_column = 0;
    progress_total = 0;
    irrelevant_background_context_printed = 0;
    conflicting_background_context_printed = 0;
    reset_merge_state();

    blank_frameset(frames, 0, 0, 1);
    frames = nullptr;
    forget_input_sources();
    free(merger);
    merger = nullptr;
    nmerger = mergercap = 0;

    // Once-options still in the template were never taken by a frame.
    free(def_frame.name);
    Gif_DeleteComment(def_frame.comment);
    delete_extension_list(def_frame.extensions);
    reset_def_frame();

    Gif_DeleteColormap(active_output_data.fixed_colormap);
    init_output_data(&active_output_data);
    gif_write_info.flags = 0;
    mode = nested_mode = BLANK_MODE;
    input_name = nullptr;
}
