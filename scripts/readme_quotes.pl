#!/usr/bin/perl
# readme_quotes.pl DOCUMENT SOURCE...: fails unless every ```cpp block of the document stands, line for line, in one
# of the sources, so that the code that a document quotes is code that compiles.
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
my ($blocks, $missing) = (0, 0);
while ($text =~ /^```cpp\n(.*?)^```$/msg) {
    my $block = $1;
    ++$blocks;
    next if grep { index($_, $block) >= 0 } @code;
    ++$missing;
    my ($first) = $block =~ /^(.*)$/m;
    print STDERR "$document: a quoted block is not in @sources: $first\n";
}
die "$document: no ```cpp block\n" unless $blocks;
exit($missing ? 1 : 0);
