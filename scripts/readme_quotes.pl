#!/usr/bin/perl
# readme_quotes.pl DOCUMENT SOURCE...: fails unless every ```cpp block of the document stands, line for line, in one
# of the sources, so that the code that a document quotes is code that compiles. A source may include, beside the
# installed headers (qrtp/...), only another of the sources that the document quotes: a reader has nothing else.
use strict;
use warnings;

my ($document, @sources) = @ARGV;
die "usage: $0 DOCUMENT SOURCE...\n" unless defined $document && @sources;

sub slurp {
    my ($path) = @_;
    open(my $file, '<', $path) or die "$0: cannot read $path: $!\n";
    local $/;
    return <$file>;
}

my $text = slurp($document);
my @code = map { slurp($_) } @sources;
my @quoted = (0) x @sources;
my ($blocks, $missing) = (0, 0);
while ($text =~ /^```cpp\n(.*?)^```$/msg) {
    my $block = $1;
    ++$blocks;
    my @found = grep { $code[$_] =~ /(?:\A|\n)\Q$block\E/ } 0 .. $#code;
    $quoted[$_] = 1 for @found;
    next if @found;
    ++$missing;
    my ($first) = $block =~ /^(.*)$/m;
    print STDERR "$document: a quoted block is not in @sources: $first\n";
}
die "$document: no ```cpp block\n" unless $blocks;

for my $source (0 .. $#sources) {
    while ($code[$source] =~ /^#include "([^"]+)"/mg) {
        my $header = $1;
        next if $header =~ m{^qrtp/};
        my @given = grep { $sources[$_] =~ m{(?:\A|/)\Q$header\E\z} && $quoted[$_] } 0 .. $#sources;
        next if @given;
        ++$missing;
        print STDERR "$document: $sources[$source] includes $header, which is neither installed nor quoted\n";
    }
}
exit($missing ? 1 : 0);
