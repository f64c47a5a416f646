"""Reading built Windows images with pefile."""

import pathlib
import struct

import pefile

RT_ICON = 3
RT_GROUP_ICON = 14


def resources(image):
    """Every resource of a pefile.PE, in the image's order:
    {(type, name, language): bytes}, a type or name given by number as int."""
    found = {}
    if not hasattr(image, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        for named in kind.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                key = (str(kind.name) if kind.name is not None else kind.id,
                       str(named.name) if named.name is not None else named.id, language.id)
                found[key] = image.get_data(data.OffsetToData, data.Size)
    return found


X86_64 = 0x8664


def machine(path):
    """The machine the image at |path| is built for (X86_64, or 0x14C for
    i386), from its headers alone: a launcher may carry megabytes."""
    with open(path, "rb") as image:
        headers = image.read(4096)
    (pe_header,) = struct.unpack_from("<I", headers, 0x3C)
    (built_for,) = struct.unpack_from("<H", headers, pe_header + 4)
    return built_for


def address_range(path):
    """Where the image at |path| lies in memory when loaded at its preferred
    base: (first address, address after the last)."""
    image = pefile.PE(str(path), fast_load=True)
    return image.OPTIONAL_HEADER.ImageBase, image.OPTIONAL_HEADER.ImageBase + image.OPTIONAL_HEADER.SizeOfImage


def carried_packages(path):
    """The PKG resources of the image at |path|: {name: bytes}."""
    image = pefile.PE(str(path), fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    return {name: data for (kind, name, _), data in resources(image).items() if kind == "PKG"}


def first_icon_group(image):
    """The images of the first icon group, as Explorer picks it: a list of
    (width, height, bit count, bytes), or None when there is none."""
    found = resources(image)
    groups = [key for key in found if key[0] == RT_GROUP_ICON]
    if not groups:
        return None
    group = found[groups[0]]
    _, _, count = struct.unpack_from("<HHH", group, 0)
    icons = {name: data for (kind, name, _), data in found.items() if kind == RT_ICON}
    images = []
    for index in range(count):
        width, height, _, _, _, bits, _, number = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        images.append((width, height, bits, icons.get(number)))
    return images


def icon_file_images(path):
    """The images of an .ico file, in the same form as first_icon_group."""
    data = pathlib.Path(path).read_bytes()
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for index in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        images.append((width, height, bits, data[offset:offset + size]))
    return images


def version_block(image):
    """The version block: (file version, product version, {key: text})."""
    if not hasattr(image, "VS_FIXEDFILEINFO"):
        return None
    fixed = image.VS_FIXEDFILEINFO[0]

    def numbers(high, low):
        return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    texts = {}
    for info in image.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            texts.update({key.decode(): value.decode("utf-8") for key, value in table.entries.items()})
    return (numbers(fixed.FileVersionMS, fixed.FileVersionLS), numbers(fixed.ProductVersionMS,
                                                                      fixed.ProductVersionLS), texts)


def resource_section_size(path):
    """Bytes the resource section takes in the file at |path|."""
    image = pefile.PE(str(path), fast_load=True)
    return sum(section.SizeOfRawData for section in image.sections if section.Name.rstrip(b"\0") == b".rsrc")


def size_overhead(launcher, empty):
    """What the launcher's code adds to an empty program: {name: bytes}."""
    size = pathlib.Path(launcher).stat().st_size
    carried = resource_section_size(launcher)
    empty_size = pathlib.Path(empty).stat().st_size - resource_section_size(empty)
    return {"launcher": size, "resources": carried, "empty": empty_size,
            "overhead": size - carried - empty_size}
