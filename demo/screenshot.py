"""Saves what an X display shows as a PNG file, for scripts/demo:

    python3 demo/screenshot.py DISPLAY FILE

It needs only python3-xlib, which scripts/setup installs (ImageMagick's
`import` is not installed on a fresh machine).
"""

import struct
import sys
import zlib

from Xlib import X, display as xdisplay


def png(width, height, rgb):
    """A PNG file of 8-bit RGB rows, no interlacing, every row unfiltered."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    stride = width * 3
    rows = b''.join(b'\x00' + rgb[y * stride:(y + 1) * stride] for y in range(height))
    return (b'\x89PNG\r\n\x1a\n'
            + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows, 6))
            + chunk(b'IEND', b''))


def main():
    if len(sys.argv) != 3:
        sys.exit(f'usage: {sys.argv[0]} DISPLAY FILE')
    connection = xdisplay.Display(sys.argv[1])
    screen = connection.screen()
    geometry = screen.root.get_geometry()
    width, height = geometry.width, geometry.height
    image = screen.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
    # Xvfb's 24-bit visual: 32 bits per pixel, blue first (least significant byte first).
    bits_per_pixel = {f.depth: f.bits_per_pixel for f in connection.display.info.pixmap_formats}.get(image.depth)
    if image.depth != 24 or bits_per_pixel != 32 or connection.display.info.image_byte_order != X.LSBFirst:
        sys.exit(f'screenshot: unsupported pixel format (depth {image.depth}, {bits_per_pixel} bits per pixel)')
    pixels = image.data
    stride = len(pixels) // height
    if stride < width * 4:
        sys.exit('screenshot: the image is smaller than the screen')
    if stride != width * 4:  # drop each row's padding
        pixels = b''.join(pixels[y * stride:y * stride + width * 4] for y in range(height))
    rgb = bytearray(width * height * 3)
    rgb[0::3] = pixels[2::4]
    rgb[1::3] = pixels[1::4]
    rgb[2::3] = pixels[0::4]
    with open(sys.argv[2], 'wb') as file:
        file.write(png(width, height, bytes(rgb)))


if __name__ == '__main__':
    main()
