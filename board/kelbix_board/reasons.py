"""Reasons for a refusal or a rejection, in the pages' language.

The reasons are stored and given by the API in English, as the board and the
verifier say them, so that clients can rely on them. The pages are Spanish,
so each known kind of reason is put into Spanish here, keeping its numbers,
versions and file names; a line of a kind not known here is shown as it is,
which a newer verifier's wording may be.
"""
import re

# A run's end as a label ("marcada como ...") and as what the run did.
_LABELS = {"ended": "terminada", "stopped": "detenida", "cut": "cortada"}
_DID = {"ended": "terminó", "stopped": "se detuvo", "cut": "se cortó"}

# What "damaged (...)" says was wrong.
_DAMAGE = {
    "checksum": "la suma de control no cuadra",
    "header": "la cabecera no es válida",
    "frame count": "el número de fotogramas no cuadra",
    "bytes after the end": "sobran bytes tras el final",
    "bytes after the last frame": "sobran bytes tras el último fotograma",
    "head": "la cabecera del fotograma no es válida",
    "empty change": "un cambio vacío",
    "change out of range": "un cambio fuera de rango",
    "raw file too large": "un archivo leído demasiado grande",
    "unknown block": "un bloque desconocido",
    "cut short": "cortado",
}


def _damage(m):
    what = m["what"]
    frame = re.fullmatch(r"frame (\d+): (.*)", what)
    if frame:
        return f"repetición dañada (fotograma {frame[1]}: {_DAMAGE.get(frame[2], frame[2])})"
    return f"repetición dañada ({_DAMAGE.get(what, what)})"


def _frame_differs(m):
    detail = m["detail"]
    for pattern, text in _FRAME_DETAILS:
        found = re.fullmatch(pattern, detail)
        if found:
            detail = text.format(**found.groupdict())
            break
    return f"el fotograma {m['n']} no coincide: {detail}"


_FRAME_DETAILS = [
    (r"the recorded game ended here", "la partida grabada terminó aquí"),
    (r"the game ended here, the recording goes on", "la partida terminó aquí y la grabación sigue"),
    (r"the game ended sooner than recorded", "la partida terminó antes que la grabada"),
    (r"(?P<a>\S+) was read when recorded, not (?P<b>\S+)", "al grabar se leyó {a}, no {b}"),
    (r"(?P<a>\S+) was read when recorded", "al grabar se leyó {a}"),
    (r"(?P<a>\S+) was not read when recorded", "{a} no se leyó al grabar"),
    (r"(?P<a>\S+) was read another way", "{a} se leyó de otra forma"),
]

# (pattern matched against the whole reason, Spanish template or function).
_KINDS = [
    # The verifier's own lines.
    (r"other content: (?P<a>\S+) is not the file recorded", "otro contenido: {a} no es el archivo grabado"),
    (r"other content: (?P<a>\S+) is missing", "otro contenido: falta {a}"),
    (r"other content: (?P<a>\S+) was loaded when recorded, not (?P<b>\S+)",
     "otro contenido: al grabar se cargó {a}, no {b}"),
    (r"other content: (?P<a>\S+) was loaded when recorded", "otro contenido: al grabar se cargó {a}"),
    (r"other content: (?P<a>\S+) was not loaded when recorded", "otro contenido: {a} no se cargó al grabar"),
    (r"recorded by (?P<a>.+), this is (?P<b>.+)", "grabada con {a}; este verificador es {b}"),
    (r"replay version (?P<a>\d+), this program reads version (?P<b>\d+)",
     "repetición en formato {a}; este verificador lee el formato {b}"),
    (r"frame (?P<n>\d+) differs from the recording", "el fotograma {n} no coincide con la grabación"),
    (r"frame (?P<n>\d+) differs: (?P<detail>.+)", _frame_differs),
    (r"the run goes on after its last frame \((?P<n>\d+)\), but the replay is labelled (?P<label>ended|stopped|cut)",
     lambda m: f"la partida sigue después de su último fotograma ({m['n']}), pero la repetición está marcada "
               f"como {_LABELS[m['label']]}"),
    (r"the run (?P<did>ended|stopped|cut) at frame (?P<n>\d+), but the replay is labelled (?P<label>ended|stopped|cut)",
     lambda m: f"la partida {_DID[m['did']]} en el fotograma {m['n']}, pero la repetición está marcada "
               f"como {_LABELS[m['label']]}"),
    (r"nothing was recorded", "no se grabó nada"),
    (r"damaged \((?P<what>.+)\)", _damage),
    (r"cut short", "la repetición está cortada"),
    (r"too large for a replay", "demasiado grande para ser una repetición"),
    (r"not a replay", "no es una repetición"),
    (r"cannot be read", "no se pudo leer"),
    (r"cannot start: .*", "el verificador no pudo arrancar"),
    # The board's, when a verifier fails or its report cannot stand.
    (r"version (?P<a>.+) is not verified here", "la versión {a} no se verifica aquí"),
    (r"the verifier took too long \(over (?P<a>\d+) s\)", "el verificador tardó demasiado (más de {a} s)"),
    (r"the verifier used too much CPU time \(over (?P<a>\d+) s\)",
     "el verificador gastó demasiado tiempo de procesador (más de {a} s)"),
    (r"the verifier ran out of memory \(limit (?P<a>\d+) MiB\)",
     "el verificador se quedó sin memoria (límite de {a} MiB)"),
    (r"the verifier crashed \((?P<a>\w+)\)", "el verificador se cerró de golpe ({a})"),
    (r"the verifier failed \(exit (?P<a>\d+)\)", "el verificador falló (salida {a})"),
    (r"the verifier failed without saying why", "el verificador falló sin decir por qué"),
    (r"the verifier wrote too much", "el verificador escribió demasiado"),
    (r"the verifier could not be started", "no se pudo poner en marcha el verificador"),
    (r"the verifier did not understand its command", "el verificador no entendió la orden"),
    (r"the verifier never finished this replay", "el verificador nunca terminó esta repetición"),
    (r"the verifier's report was unreadable", "el informe del verificador no se podía leer"),
    (r"the verifier reports program (?P<a>.+), the replay says (?P<b>.+)",
     "el verificador dice {a} y la repetición dice {b}"),
    (r"the verifier re-ran (?P<a>\d+) frames, the replay holds (?P<b>\d+)",
     "el verificador volvió a jugar {a} fotogramas y la repetición tiene {b}"),
    # The board's, at the door.
    (r"empty upload: no replay sent", "envío vacío: no llegó ninguna repetición"),
    (r"not a replay: the file does not start as a replay does",
     "no es una repetición: el archivo no empieza como una repetición"),
    (r"damaged replay: the header is cut short", "repetición dañada: la cabecera está cortada"),
    (r"replay format (?P<a>\d+) is not read here \(only formats (?P<b>\d+) and (?P<c>\d+)\)",
     "el formato de repetición {a} no se lee aquí (solo los formatos {b} y {c})"),
    (r"damaged replay: no commit slot is whole", "repetición dañada: ninguna de sus marcas de guardado está entera"),
    (r"damaged replay: a commit slot's padding is not zero",
     "repetición dañada: el relleno de una marca de guardado no es cero"),
    (r"damaged replay: (?P<a>\d+) bytes after the frames", "repetición dañada: sobran {a} bytes tras los fotogramas"),
    (r"the signature does not match", "la firma no coincide"),
    (r"damaged replay: unknown end code (?P<a>\d+)", "repetición dañada: código de final desconocido ({a})"),
    (r"damaged replay: the program's name has a bad length",
     "repetición dañada: el nombre del programa tiene una longitud imposible"),
    (r"damaged replay: the program's name is not plain text",
     "repetición dañada: el nombre del programa no es texto simple"),
    (r"damaged replay: the header says (?P<a>\d+) bytes of frames, the file holds (?P<b>\d+)",
     "repetición dañada: la cabecera dice {a} bytes de fotogramas y el archivo tiene {b}"),
    (r"nothing recorded: the replay holds no frames", "no se grabó nada: la repetición no tiene fotogramas"),
    (r"damaged replay: (?P<a>\d+) frames cannot fit in (?P<b>\d+) bytes",
     "repetición dañada: {a} fotogramas no caben en {b} bytes"),
    (r"the replay is larger than (?P<a>\d+) KiB", "la repetición ocupa más de {a} KiB"),
    (r"a name is needed \(1 to 16 characters\)", "falta el nombre (de 1 a 16 caracteres)"),
    (r"the name is too long \((?P<a>\d+) characters, at most (?P<b>\d+)\)",
     "el nombre es demasiado largo ({a} caracteres, como mucho {b})"),
    (r"the name may hold only letters, digits, spaces and - _ \.",
     "el nombre solo puede tener letras, cifras, espacios y - _ ."),
    (r"the name may not hold two spaces in a row", "el nombre no puede tener dos espacios seguidos"),
    (r"the name may not begin or end with a space", "el nombre no puede empezar ni acabar con un espacio"),
    (r"the name holds a control character \((?P<a>U\+[0-9A-F]+)\)", "el nombre tiene un carácter de control ({a})"),
    (r"the name holds an invisible formatting character \(direction or zero-width\) \((?P<a>U\+[0-9A-F]+)\)",
     "el nombre tiene un carácter de formato invisible, de dirección o de anchura cero ({a})"),
    (r"the name holds a private-use character \((?P<a>U\+[0-9A-F]+)\)",
     "el nombre tiene un carácter de uso privado ({a})"),
    (r"the name holds a lone surrogate \((?P<a>U\+[0-9A-F]+)\)", "el nombre tiene un sustituto suelto ({a})"),
    (r"the name holds a character Unicode has not assigned \((?P<a>U\+[0-9A-F]+)\)",
     "el nombre tiene un carácter que Unicode no ha asignado ({a})"),
    (r"the name holds an invisible letter \((?P<a>U\+[0-9A-F]+)\)", "el nombre tiene una letra invisible ({a})"),
    (r"the name has a mark with no letter under it", "el nombre tiene un acento sin letra debajo"),
    (r"the name stacks more than (?P<a>\d+) marks on one letter",
     "el nombre apila más de {a} acentos sobre una letra"),
    (r"the name holds a styled letter \((?P<a>U\+[0-9A-F]+)\); type the plain one",
     "el nombre tiene una letra con estilo ({a}); escribe la letra normal"),
    (r"the name needs a visible letter or digit", "el nombre necesita alguna letra o cifra visible"),
    (r"the name belongs to another player", "el nombre es de otro jugador"),
    (r"the same run was sent before \(run (?P<a>\d+)\)", "la misma partida ya se envió (partida {a})"),
    (r"the verifier reports another key than the replay's signature",
     "el verificador leyó otra clave que la de la firma"),
    (r"this replay was sent before", "esta repetición ya se envió antes"),
    (r"too many submissions from your address \(at most (?P<a>\d+) in (?P<b>\d+) minutes\); try again later",
     "demasiados envíos desde tu dirección (como mucho {a} en {b} minutos); vuelve a intentarlo más tarde"),
]
_KINDS = [(re.compile(pattern), text) for pattern, text in _KINDS]


def spanish(reason):
    """The reason in Spanish, or as it is when its kind is not known here."""
    if not reason:
        return reason
    for pattern, text in _KINDS:
        m = pattern.fullmatch(reason)
        if m:
            return text(m) if callable(text) else text.format(**m.groupdict())
    return reason
