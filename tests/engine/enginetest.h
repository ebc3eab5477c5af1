// Small fixtures the engine tests build their streams from: colours, colormaps, images filled
// from bytes written out in the test or from seeded noise, bare streams, raw extensions, the
// bytes of a written file, files on disk, and a capture of the engine's messages.
// Every record returned is new and owned by the caller (or by the stream it is added to).

#pragma once

#include "sorbex.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>

namespace enginetest {

// A colour with the scratch fields (haspixel, pixel) cleared.
inline Gif_Color rgb(int r, int g, int b)
{
    Gif_Color c {};
    c.red = uint8_t(r);
    c.green = uint8_t(g);
    c.blue = uint8_t(b);
    return c;
}

// Colour i of every test colormap. Red is i itself, so all 256 colours of a full colormap differ;
// green is 3i + 1, so an explicit rgb(r, 1, 2) with r >= 1 is none of them.
inline Gif_Color colorNumber(int i) { return rgb(i, 3 * i + 1, 255 - i); }

// A colormap of ncol colours, colorNumber(first) onwards, with room for 256.
inline Gif_Colormap* makeColormap(int ncol, int first = 0)
{
    Gif_Colormap* colormap = Gif_NewFullColormap(ncol, 256);
    for (int i = 0; i < ncol; ++i)
        colormap->colors[i] = colorNumber(first + i);
    return colormap;
}

// An uncompressed image at (left, top) whose pixel buffer is allocated but not filled: the caller
// writes every pixel.
inline Gif_Image* makeUnfilledImage(
    int left, int top, int width, int height, int transparent = -1, int disposal = 0)
{
    Gif_Image* image = Gif_NewImage();
    image->left = uint16_t(left);
    image->top = uint16_t(top);
    image->width = uint16_t(width);
    image->height = uint16_t(height);
    image->transparent = int16_t(transparent);
    image->disposal = uint8_t(disposal);
    Gif_CreateUncompressedImage(image);
    return image;
}

// An image at (left, top) whose display row y holds pixels[y * width ...]; pixels has at least
// width * height bytes.
inline Gif_Image* makeImage(int left, int top, int width, int height, const QByteArray& pixels,
    int transparent = -1, int disposal = 0)
{
    Gif_Image* image = makeUnfilledImage(left, top, width, height, transparent, disposal);
    for (int y = 0; y < height; ++y)
        memcpy(image->rows[y], pixels.constData() + y * width, size_t(width));
    return image;
}

// The pixels of an uncompressed image, display row after display row; empty without rows.
inline QByteArray pixelsOf(const Gif_Image* image)
{
    QByteArray out;
    for (int y = 0; image->rows && y < image->height; ++y)
        out.append(reinterpret_cast<const char*>(image->rows[y]), image->width);
    return out;
}

// Bytes written out as numbers, one byte each.
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A width x height image of `colours` colour indexes: runs and gradients broken by seeded noise,
// long strings in places and short ones elsewhere, so that large images fill the LZW code table
// and make the encoder decide about clearing.
inline Gif_Image* makeNoisyImage(int width, int height, int colours, unsigned seed)
{
    std::mt19937 rng(seed);
    Gif_Image* image = makeUnfilledImage(0, 0, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image->rows[y][x]
                = uint8_t(rng() % 4 == 0 ? rng() % unsigned(colours)
                                         : unsigned(x / 5 + y / 3) % unsigned(colours));
    return image;
}

// The stored compressed bytes of an image; empty when it has none.
inline QByteArray compressedOf(const Gif_Image* image)
{
    if (!image->compressed)
        return QByteArray();
    return QByteArray(
        reinterpret_cast<const char*>(image->compressed), int(image->compressed_size));
}

// A stream as the reader gives it: a logical screen, a global colormap (the stream takes it; may
// be null) and the images in order.
inline Gif_Stream* makeStream(int screenWidth, int screenHeight, Gif_Colormap* global = nullptr,
    std::initializer_list<Gif_Image*> images = {})
{
    Gif_Stream* stream = Gif_NewStream();
    stream->screen_width = uint16_t(screenWidth);
    stream->screen_height = uint16_t(screenHeight);
    stream->global = global;
    for (Gif_Image* image : images)
        Gif_AddImage(stream, image);
    return stream;
}

// Adds a raw extension owning a copy of data (with a zero byte after it, as the reader keeps
// one) at the position; Gif_AddExtension's result.
inline int addExtension(
    Gif_Stream* stream, int kind, const char* app_name, const QByteArray& data, int position)
{
    Gif_Extension* extension = Gif_NewExtension(kind, app_name);
    extension->data = static_cast<uint8_t*>(malloc(size_t(data.size()) + 1));
    memcpy(extension->data, data.constData(), size_t(data.size()));
    extension->data[data.size()] = 0;
    extension->length = uint32_t(data.size());
    extension->free_data = free;
    return Gif_AddExtension(stream, extension, position);
}

// What Gif_FullWriteFile writes for the stream (info null: default options), through a FILE* as
// into a file; empty when the write reports failure.
inline QByteArray writeStream(Gif_Stream* stream, const Gif_CompressInfo* info = nullptr)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    const int ok = Gif_FullWriteFile(stream, info, file);
    fclose(file);
    QByteArray out(buffer, int(size));
    free(buffer);
    return ok ? out : QByteArray();
}

// Writes data to the file at path, replacing it; true when every byte was written.
inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Writes the stream as the engine writes it to the file at path and deletes the stream; true
// when both the engine's write and the file's succeeded.
inline bool writeGif(const QString& path, Gif_Stream* stream)
{
    const QByteArray data = writeStream(stream);
    Gif_DeleteStream(stream);
    return !data.isEmpty() && writeFile(path, data);
}

// The colormap's colours as "r,g,b r,g,b ...", in order.
inline QByteArray colorsOf(const Gif_Colormap* colormap)
{
    QByteArray out;
    for (int i = 0; i < colormap->ncol; ++i)
        out += QByteArray::number(colormap->colors[i].red) + ","
            + QByteArray::number(colormap->colors[i].green) + ","
            + QByteArray::number(colormap->colors[i].blue) + " ";
    return out.trimmed();
}

// Points the engine's message sink at a temporary file for the lifetime of the object, so a test
// can compare the text a user would read on standard error.
struct MessageCapture {
    FILE* file = tmpfile();
    MessageCapture() { message_file = file; }
    ~MessageCapture()
    {
        message_file = nullptr;
        fclose(file);
    }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // Everything written so far. Leaves the file positioned at its end, so that later messages
    // are appended and a second call sees both.
    QByteArray text() const
    {
        fflush(file);
        long size = ftell(file);
        QByteArray out(int(size), '\0');
        rewind(file);
        size_t got = fread(out.data(), 1, size_t(size), file);
        out.truncate(int(got));
        fseek(file, 0, SEEK_END);
        return out;
    }
};

} // namespace enginetest
