.pragma library
// The latency scale and the secondary text colour, until the design tokens carry them.
function tone(name, style) {
    if (name === "green") return Qt.rgba(0.20, 0.78, 0.35, 1)
    if (name === "amber") return Qt.rgba(0.68, 0.45, 0.02, 1)
    if (name === "red") return Qt.rgba(1.0, 0.23, 0.19, 1)
    return secondary(style)
}
function secondary(style) {
    if (style && style.secondary !== undefined) return style.secondary
    return style && style.dark ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.5)
}
