// The consumer's own header of this name: the installed headers must never
// resolve to it.
#error "a header of the consumer shadowed an installed Orvanta header"
