# A matrix whose 'dim' attribute promises other dimensions than its data
# hold, as a crafted file read by readRDS() or unserialize() gives it: the
# dims are rewritten in the serialized bytes, past every check in R.
forgeDims <- function(x, dims) {
  bytes <- serialize(x, NULL, xdr = TRUE)
  # the dims' length, then the dims; attributes follow the data, so the
  # last match is theirs
  at <- tail(grepRaw(writeBin(c(2L, dim(x)), raw(), endian = "big"), bytes, fixed = TRUE,
                     all = TRUE), 1)
  bytes[at + 4:11] <- writeBin(as.integer(dims), raw(), endian = "big")
  forged <- unserialize(bytes)
  stopifnot(identical(dim(forged), as.integer(dims)))
  forged
}
