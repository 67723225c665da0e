# Second derivative of the inverse link, mu'' = d^2 mu / d eta^2, for the
# link a family computes. A link is recognised by its mu.eta at the points
# where it is needed, never by its label: a relabelled probit stays a probit.
# Links without a closed form get a numerical derivative of their mu.eta.

knownLinks <- c("logit", "probit", "cauchit", "cloglog", "identity", "log", "sqrt",
                "1/mu^2", "inverse")

linkMuSecond <- function(link, eta, lambda = NULL) {
  switch(link,
    logit = { p <- stats::plogis(eta); p * (1 - p) * (1 - 2 * p) },
    probit = -eta * stats::dnorm(eta),
    cauchit = -2 * eta / (pi * (1 + eta^2)^2),
    cloglog = { e <- exp(eta); t <- exp(eta - e); ifelse(t == 0, 0, t * (1 - e)) },
    identity = rep(0, length(eta)),
    log = exp(eta),
    sqrt = rep(2, length(eta)),
    "1/mu^2" = 0.75 * eta^-2.5,
    inverse = 2 / eta^3,
    power = (1 / lambda) * (1 / lambda - 1) * eta^(1 / lambda - 2)
  )
}

# Points where every known link is defined and no two of them agree in both
# linkinv and mu.eta: at eta = 0, log and identity share mu.eta = 1.
linkProbes <- c(0.37, 0.81, 1.73)

# The function eta -> mu'' of the family's link, recognised by its mu.eta
# at eta (where mu1 = fam$mu.eta(eta), which the callers have already) and
# by its linkinv and mu.eta at linkProbes.
muSecondFun <- function(fam, eta, mu1 = fam$mu.eta(eta)) {
  lambda <- environment(fam$linkfun)$lambda
  candidates <- unique(c(fam$link, knownLinks))
  candidates <- candidates[candidates %in% knownLinks]
  if (is.numeric(lambda) && length(lambda) == 1L && is.finite(lambda) && lambda != 0)
    candidates <- c("power", candidates)
  for (link in candidates) {
    ref <- if (link == "power") stats::power(lambda) else stats::make.link(link)
    if (sameValues(mu1, ref$mu.eta(eta)) && sameLink(fam, probeValues(ref)))
      return(function(eta) linkMuSecond(link, eta, lambda))
  }
  mu.eta <- fam$mu.eta
  function(eta) numericMuSecond(mu.eta, eta)
}

muSecond <- function(fam, eta, mu1 = fam$mu.eta(eta)) muSecondFun(fam, eta, mu1)(eta)

# a link's linkinv and mu.eta at linkProbes
probeValues <- function(link) list(linkinv = link$linkinv(linkProbes), mu.eta = link$mu.eta(linkProbes))

# the known links' values, computed once: every fit recognises its link by them
knownLinkValues <- lapply(stats::setNames(knownLinks, knownLinks),
                          function(l) probeValues(stats::make.link(l)))

# whether the family's link has the values ref (probeValues) at linkProbes
sameLink <- function(fam, ref) {
  same <- function(f, v) {
    # a link that fails or warns at the probes is not a known one
    a <- tryCatch(f(linkProbes), error = function(e) NULL, warning = function(w) NULL)
    is.numeric(a) && sameValues(a, v)
  }
  same(fam$linkinv, ref$linkinv) && same(fam$mu.eta, ref$mu.eta)
}

sameValues <- function(a, b) {
  if (length(a) != length(b) || !all(is.finite(b)))
    return(FALSE)
  d <- abs(a - b)
  # relative to |b|, or absolute near 0 (pmax() is slow for these few values)
  isTRUE(all(d <= 1e-10 * abs(b) | d <= 1e-310))
}

# Central difference of mu.eta, Richardson-extrapolated from steps h and h/2
# (error O(h^4)). The step is relative to |eta|, so eta +- h keeps the sign
# of eta and stays where the link is defined.
numericMuSecond <- function(mu.eta, eta) {
  h <- 1e-3 * ifelse(eta == 0, 1, abs(eta))
  central <- function(h) (mu.eta(eta + h) - mu.eta(eta - h)) / (2 * h)
  d2 <- (4 * central(h / 2) - central(h)) / 3
  if (!all(is.finite(d2)))
    stop("the second derivative of the inverse link could not be computed at the estimate: ",
         "its mu.eta() is not finite near some linear predictor", call. = FALSE)
  d2
}

# The codes of a family whose functions are those stats makes for the
# labelled link and the family's variance, as they are (their own code in a
# frame of stats): nothing to evaluate, and R's values are the native ones
# to the bit. NULL otherwise.
brStockCodes <- function(family) {
  f <- match(family$family, nativeFamilies)
  lk <- family$link
  if (!is.na(f) && is.character(lk) && length(lk) == 1L && !is.na(k <- match(lk, knownLinks)) &&
      .Call(.native$brStockFunctions, list(family$linkinv, family$mu.eta, family$variance),
            stockRefs[[k]][[f]], statsNamespace))
    c(f, k)
}

# The family and link as the native step's codes, where the family object
# computes one of the standard families' variances and one of the known
# links (checked at probe points, as links are recognised); NULL otherwise.
nativeFamilies <- c("binomial", "poisson", "gaussian", "Gamma", "inverse.gaussian")

brNativeCodes <- function(family) {
  codes <- brStockCodes(family)
  if (!is.null(codes))
    return(codes)
  f <- match(family$family, nativeFamilies)
  if (is.na(f))
    return(NULL)
  lk <- family$link
  # the family's values at the probes in one handler: a family whose
  # functions fail or warn there computes none of the known ones
  pv <- tryCatch(list(V = family$variance(varianceProbes), linkinv = family$linkinv(linkProbes),
                      mu.eta = family$mu.eta(linkProbes)),
                 error = function(e) NULL, warning = function(w) NULL)
  if (!is.numeric(pv$V) || !sameValues(pv$V, nativeVariances[[f]]) ||
      !is.numeric(pv$linkinv) || !is.numeric(pv$mu.eta))
    return(NULL)
  # the native codes of the links are their places in knownLinks; the
  # family's own label first, as it usually is the link
  lk <- family$link
  candidates <- if (is.character(lk) && length(lk) == 1L && lk %in% knownLinks) c(lk, knownLinks)
                else knownLinks
  for (link in candidates) {
    ref <- knownLinkValues[[link]]
    if (sameValues(pv$linkinv, ref$linkinv) && sameValues(pv$mu.eta, ref$mu.eta))
      return(as.integer(c(f, match(link, knownLinks))))
  }
  NULL
}

# the closures stats makes for the known links and the standard families'
# variances; a function is one of them when it has the same code and srcref
# and was made in stats or in a frame of stats that binds none of the names
# its code reads (a frame given to it afterwards could rebind pnorm or `*`):
# for each link and family, the three closures and the names their bodies
# read, found once
stockRefs <- local({
  links <- lapply(knownLinks, stats::make.link)
  variances <- list(stats::binomial()$variance, stats::poisson()$variance,
                    stats::gaussian()$variance, stats::Gamma()$variance,
                    stats::inverse.gaussian()$variance)
  reads <- function(f) all.names(body(f))
  lapply(links, function(k) lapply(variances, function(v)
    list(k$linkinv, k$mu.eta, v, reads(k$linkinv), reads(k$mu.eta), reads(v))))
})
statsNamespace <- environment(stats::make.link)

# the standard families' variances at varianceProbes
varianceProbes <- c(0.2, 0.5, 0.7)
nativeVariances <- list(varianceProbes * (1 - varianceProbes), varianceProbes, rep(1, 3),
                        varianceProbes^2, varianceProbes^3)

# Whether the codes are of a family with its canonical link, where the
# observed information is the expected one.
brCanonical <- function(codes) codes[2L] == canonicalLinks[codes[1L]]
canonicalLinks <- match(c("logit", "log", "identity", "inverse", "1/mu^2"), knownLinks)
logCode <- match("log", knownLinks)
